# vxd in the .deb: /usr/bin/vxd and its page, the systemd unit, /etc/vxd/vxd.toml as a
# conffile, and a postinst that makes the system user vxd the unit runs as. The library cache
# stays with the ldconfig trigger of linux_sdk.cmake, which leaves this postinst in place.
vx_product(VXD ${VX_NATIVE_BUILD} gateway/vxd)
vx_product(VXD_MAN ${VX_NATIVE_BUILD} gateway/vxd.1.gz)
vx_stripped(VXD_DEB ${VXD} --strip-unneeded)
install(PROGRAMS ${VXD_DEB} DESTINATION bin ${L})
install(FILES ${VXD_MAN} DESTINATION share/man/man1 ${L})
install(FILES vxd.service DESTINATION /lib/systemd/system ${L})
install(FILES vxd.toml DESTINATION /etc/vxd ${L})

set(vxd_control ${CMAKE_CURRENT_BINARY_DIR}/staged/debian-control)
file(MAKE_DIRECTORY ${vxd_control})
file(WRITE ${vxd_control}/conffiles "/etc/vxd/vxd.toml\n")
file(WRITE ${vxd_control}/postinst
     "#!/bin/sh\n"
     "# vxd's own user; its unit adds the dialout group. The library cache is updated by the\n"
     "# ldconfig trigger.\n"
     "set -e\n"
     "case \"$1\" in\n"
     "  configure)\n"
     "    if ! getent passwd vxd >/dev/null; then\n"
     "      adduser --system --group --no-create-home --home /nonexistent --quiet vxd\n"
     "    fi\n"
     "    ;;\n"
     "  abort-upgrade|abort-remove|abort-deconfigure|triggered) ;;\n"
     "  *) echo \"postinst called with unknown argument '$1'\" >&2; exit 1 ;;\n"
     "esac\n")
file(CHMOD ${vxd_control}/postinst FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
     GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${vxd_control}/conffiles ${vxd_control}/postinst)
if(CPACK_DEBIAN_PACKAGE_DEPENDS)
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", adduser")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
endif()
