# The .zip for Windows, included by CMakeLists.txt when VX_PACKAGES holds ZIP: both servers in
# x86\ and x64\ with their side-by-side manifests, vxctl.exe, the samples, the header and
# identifiers for early binding, install.cmd and uninstall.cmd, SHA256SUMS.
vx_product(DLL32 ${VX_WIN32_BUILD} server/Vm4825X7_RS232.dll)
vx_product(DLL64 ${VX_WIN64_BUILD} server/Vm4825X7_RS232.dll)
vx_product(VXCTL_EXE ${VX_WIN32_BUILD} tools/vxctl/vxctl.exe)
vx_product(SAMPLE32 ${VX_WIN32_BUILD} samples/vx_sample.exe)
vx_product(SAMPLE64 ${VX_WIN64_BUILD} samples/vx_sample.exe)
# What widl makes of the interface description, for early binding from C and C++; the same for
# both bitnesses.
vx_product(IDL_H ${VX_WIN32_BUILD} server/Vm4825X7_RS232.h)
vx_product(IDL_I ${VX_WIN32_BUILD} server/Vm4825X7_RS232_i.c)

# The manifest's identifiers come from the interface description, the one place they are fixed.
include(idl_ids.cmake)
vx_idl_ids(${VX_SOURCE_DIR}/server/Vm4825X7_RS232.idl VX)

# Text for Windows users gets CR LF line ends, as cmd.exe and Notepad expect.
foreach(arch x86 amd64)
  set(VX_ARCH ${arch})
  set(dir ${arch})
  if(arch STREQUAL "amd64")
    set(dir x64)
  endif()
  configure_file(Vm4825X7_RS232.sxs.manifest.in ${staged}/${dir}/Vm4825X7_RS232.sxs.manifest
                 @ONLY NEWLINE_STYLE CRLF)
endforeach()
foreach(text packaging/install.cmd packaging/uninstall.cmd packaging/client.exe.manifest
             samples/vx_sample.vbs samples/vx_sample.js samples/cpp/vx_sample.cpp
             docs/installing.md)
  get_filename_component(name ${text} NAME)
  file(READ ${VX_SOURCE_DIR}/${text} body)
  string(REPLACE "\r\n" "\n" body "${body}")
  string(REPLACE "\n" "\r\n" body "${body}")
  file(WRITE ${staged}/text/${name} "${body}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VX_SOURCE_DIR}/${text})
endforeach()

# Windows: everything in one folder that install.cmd registers from.
set(W COMPONENT windows)
install(FILES ${DLL32} ${staged}/x86/Vm4825X7_RS232.sxs.manifest DESTINATION x86 ${W})
install(FILES ${DLL64} ${staged}/x64/Vm4825X7_RS232.sxs.manifest DESTINATION x64 ${W})
install(PROGRAMS ${VXCTL_EXE} DESTINATION . ${W})
install(PROGRAMS ${staged}/text/install.cmd ${staged}/text/uninstall.cmd DESTINATION . ${W})
install(FILES ${staged}/text/installing.md DESTINATION . ${W})
install(FILES ${staged}/text/vx_sample.vbs ${staged}/text/vx_sample.js DESTINATION samples ${W})
install(FILES ${staged}/text/vx_sample.cpp DESTINATION samples/cpp ${W})
install(FILES ${IDL_H} ${IDL_I} DESTINATION include ${W})
install(PROGRAMS ${SAMPLE32} DESTINATION samples/cpp/x86 ${W})
install(PROGRAMS ${SAMPLE64} DESTINATION samples/cpp/x64 ${W})
install(FILES ${staged}/text/client.exe.manifest DESTINATION regfree ${W})
# Last, so that it sums every file above.
install(SCRIPT sha256sums.cmake ${W})
