# The .deb's part for Linux programs, included by CMakeLists.txt: libvx.so.1 with its
# development link, <vx/vx.h> and <vx/vx.hpp> in include/vx (so the include path stays the
# system's own), vx.pc and the CMake package configuration in the multiarch library folder
# (both find their prefix from their own place, so an unpacked copy works like the installed
# one), and the Python module in Debian's dist-packages.
vx_product(LIBVX ${VX_NATIVE_BUILD} capi/libvx.so.1)

# The version from the file the SONAME link names (libvx.so.1.0.0).
get_filename_component(libvx_name ${LIBVX} NAME)
if(NOT libvx_name MATCHES "^libvx\\.so\\.(([0-9]+)\\.[0-9]+\\.[0-9]+)$")
  message(FATAL_ERROR "libvx.so.1 links to ${libvx_name}, not libvx.so.1.x.y")
endif()
set(VX_VERSION ${CMAKE_MATCH_1})
set(VX_SOVERSION ${CMAKE_MATCH_2})

find_program(VX_DPKG_ARCHITECTURE NAMES dpkg-architecture REQUIRED)
execute_process(COMMAND ${VX_DPKG_ARCHITECTURE} -qDEB_HOST_MULTIARCH
                OUTPUT_VARIABLE multiarch OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
set(VX_LIBDIR lib/${multiarch})
set(VX_UP_FROM_PC ../../..)        # lib/<multiarch>/pkgconfig
set(VX_UP_FROM_CMAKE ../../../..)  # lib/<multiarch>/cmake/vx

set(sdk ${CMAKE_CURRENT_BINARY_DIR}/staged/sdk)
configure_file(${VX_SOURCE_DIR}/capi/vx.pc.in ${sdk}/vx.pc @ONLY)
configure_file(${VX_SOURCE_DIR}/capi/vxConfig.cmake.in ${sdk}/vxConfig.cmake @ONLY)
configure_file(${VX_SOURCE_DIR}/capi/vxConfigVersion.cmake.in ${sdk}/vxConfigVersion.cmake @ONLY)

# The library stripped as the programs are; the two links point to the file with the full
# version.
vx_stripped(LIBVX_DEB ${LIBVX} --strip-unneeded)
file(MAKE_DIRECTORY ${sdk}/lib)
file(CREATE_LINK ${libvx_name} ${sdk}/lib/libvx.so.${VX_SOVERSION} SYMBOLIC)
file(CREATE_LINK libvx.so.${VX_SOVERSION} ${sdk}/lib/libvx.so SYMBOLIC)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${LIBVX})

set(sdk_component COMPONENT linux)
install(FILES ${LIBVX_DEB} ${sdk}/lib/libvx.so.${VX_SOVERSION} ${sdk}/lib/libvx.so
        DESTINATION ${VX_LIBDIR} ${sdk_component})
install(FILES ${VX_SOURCE_DIR}/capi/include/vx/vx.h ${VX_SOURCE_DIR}/capi/include/vx/vx.hpp
        DESTINATION include/vx ${sdk_component})
install(FILES ${sdk}/vx.pc DESTINATION ${VX_LIBDIR}/pkgconfig ${sdk_component})
install(FILES ${sdk}/vxConfig.cmake ${sdk}/vxConfigVersion.cmake
        DESTINATION ${VX_LIBDIR}/cmake/vx ${sdk_component})
install(DIRECTORY ${VX_SOURCE_DIR}/python/vx DESTINATION lib/python3/dist-packages
        ${sdk_component} FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)

# What Debian asks of a package with a shared library: the shlibs file for packages built
# against it and the ldconfig trigger (not a maintainer script). One package holds the tools,
# the library and its development files, so the two tags about a library package of its own
# are overridden, with the reason.
set(debian ${CMAKE_CURRENT_BINARY_DIR}/staged/debian-control)
file(WRITE ${debian}/shlibs
     "libvx ${VX_SOVERSION} ${CPACK_PACKAGE_NAME} (>= ${PROJECT_VERSION})\n")
file(WRITE ${debian}/triggers "activate-noawait ldconfig\n")
list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${debian}/shlibs ${debian}/triggers)
# CPack would otherwise add scripts that call ldconfig themselves, which the trigger replaces:
# Debian's skeleton instead, which only refuses an action it does not know.
set(actions_postinst "configure|abort-upgrade|abort-remove|abort-deconfigure|triggered")
set(actions_postrm "remove|purge|upgrade|failed-upgrade|abort-install|abort-upgrade|disappear")
foreach(script postinst postrm)
  if(NOT CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA MATCHES "/${script}(;|$)")
    file(WRITE ${debian}/${script}
         "#!/bin/sh\n"
         "# The library cache is updated by the ldconfig trigger.\n"
         "set -e\n"
         "case \"$1\" in\n"
         "  ${actions_${script}}) ;;\n"
         "  *) echo \"${script} called with unknown argument '$1'\" >&2; exit 1 ;;\n"
         "esac\n")
    file(CHMOD ${debian}/${script} FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
         GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${debian}/${script})
  endif()
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
file(WRITE ${sdk}/lintian-overrides
     "# The tools, the library and its development files are one package by design.\n"
     "${CPACK_PACKAGE_NAME}: package-name-doesnt-match-sonames libvx1\n"
     "${CPACK_PACKAGE_NAME}: link-to-shared-library-in-wrong-package "
     "usr/${VX_LIBDIR}/${libvx_name} [usr/${VX_LIBDIR}/libvx.so]\n" ${VX_LINTIAN_OVERRIDES})
install(FILES ${sdk}/lintian-overrides DESTINATION share/lintian/overrides
        RENAME ${CPACK_PACKAGE_NAME} ${sdk_component})
# The Python module needs python3; the other dependencies come from dpkg-shlibdeps.
if(CPACK_DEBIAN_PACKAGE_DEPENDS)
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", python3")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS python3)
endif()
