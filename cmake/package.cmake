# Debian package of the installer: for the host's architecture, or for the target's when the
# toolchain file names one (the PowerPC cross build does).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrovane-install)
set(CPACK_PACKAGE_VENDOR "kestrovane-install developers")
set(CPACK_PACKAGE_CONTACT "kestrovane-install developers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "install a boot image into the RDB area of a disk")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Installs a boot image (the slb) as a chain of checksummed BOOT blocks inside the\n\
Rigid Disk Block area of /dev/sda and points the RDSK block at it.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1, libstdc++6 (>= 12)")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
if(KESTROVANE_DEB_ARCHITECTURE)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KESTROVANE_DEB_ARCHITECTURE})
endif()
include(CPack)
