# vxd in the .deb: /usr/bin/vxd and its manual page, the systemd unit, /etc/vxd/vxd.toml as a
# conffile, docs/vxd.md with example configurations in /usr/share/doc/vxd, and a postinst that makes the system user vxd the unit runs as. /etc/vxd, where the
# password and token files go, is 0750 root:vxd: the .deb ships it 0750 (a tar in a .deb holds
# no group of ours), and the postinst gives it the group vxd once that exists, as a
# dpkg-statoverride, so that an upgrade keeps it and an administrator may change it. The
# library cache stays with the ldconfig trigger of linux_sdk.cmake, which leaves this postinst
# in place.
vx_product(VXD ${VX_NATIVE_BUILD} gateway/vxd)
vx_product(VXD_MAN ${VX_NATIVE_BUILD} gateway/vxd.1.gz)
vx_stripped(VXD_DEB ${VXD} --strip-unneeded)
install(PROGRAMS ${VXD_DEB} DESTINATION bin ${L})
install(FILES ${VXD_MAN} DESTINATION share/man/man1 ${L})
install(FILES vxd.service DESTINATION /lib/systemd/system ${L})
install(DIRECTORY DESTINATION /etc/vxd
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE ${L})
install(FILES vxd.toml DESTINATION /etc/vxd ${L})
# Its document, which the page and the shipped configuration point to, and a configuration
# for each use beside it (suite 70 checks each with vxd --check-config).
install(FILES ${VX_SOURCE_DIR}/docs/vxd.md ${VX_SOURCE_DIR}/docs/page-1920x1080.png
              ${VX_SOURCE_DIR}/docs/page-1280x800.png
        DESTINATION share/doc/vxd ${L})
install(FILES examples/one-line.toml examples/device-server.toml examples/modbus.toml
              examples/page.toml DESTINATION share/doc/vxd/examples ${L})

set(vxd_control ${CMAKE_CURRENT_BINARY_DIR}/staged/debian-control)
file(MAKE_DIRECTORY ${vxd_control})
file(WRITE ${vxd_control}/conffiles "/etc/vxd/vxd.toml\n")
file(WRITE ${vxd_control}/postinst
     "#!/bin/sh\n"
     "# vxd's own user (its unit adds the dialout group), and /etc/vxd 0750 root:vxd. The\n"
     "# library cache is updated by the ldconfig trigger.\n"
     "set -e\n"
     "case \"$1\" in\n"
     "  configure)\n"
     "    if ! getent passwd vxd >/dev/null; then\n"
     "      adduser --system --group --no-create-home --home /nonexistent --quiet vxd\n"
     "    fi\n"
     "    if ! dpkg-statoverride --list /etc/vxd >/dev/null; then\n"
     "      dpkg-statoverride --update --add root vxd 0750 /etc/vxd\n"
     "    fi\n"
     "    ;;\n"
     "  abort-upgrade|abort-remove|abort-deconfigure|triggered) ;;\n"
     "  *) echo \"postinst called with unknown argument '$1'\" >&2; exit 1 ;;\n"
     "esac\n")
# The user stays after a purge (Debian's rule for system users: files may still be theirs).
file(WRITE ${vxd_control}/postrm
     "#!/bin/sh\n"
     "# The override of /etc/vxd goes with a purge; the library cache is updated by the\n"
     "# ldconfig trigger.\n"
     "set -e\n"
     "case \"$1\" in\n"
     "  purge)\n"
     "    if dpkg-statoverride --list /etc/vxd >/dev/null; then\n"
     "      dpkg-statoverride --remove /etc/vxd\n"
     "    fi\n"
     "    ;;\n"
     "  remove|upgrade|failed-upgrade|abort-install|abort-upgrade|disappear) ;;\n"
     "  *) echo \"postrm called with unknown argument '$1'\" >&2; exit 1 ;;\n"
     "esac\n")
file(CHMOD ${vxd_control}/postinst ${vxd_control}/postrm FILE_PERMISSIONS OWNER_READ OWNER_WRITE
     OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${vxd_control}/conffiles ${vxd_control}/postinst
     ${vxd_control}/postrm)
# lintian's rule for directories is 0755; /etc/vxd holds secrets.
set(VX_LINTIAN_OVERRIDES
    "# /etc/vxd holds the password and token files: 0750 root:vxd.\n"
    "${CPACK_PACKAGE_NAME}: non-standard-dir-perm 0750 != 0755 [etc/vxd/]\n")
if(CPACK_DEBIAN_PACKAGE_DEPENDS)
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", adduser")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
endif()
