# SPDX-License-Identifier: GPL-2.0-or-later
# What is installed besides the binaries, and the Debian package of it all: for the host's
# architecture, or for the target's when the toolchain file names one (the PowerPC cross
# build does). The package is meant to pass lintian and to come out byte for byte the same
# from every build of one commit.

# Debian wants man pages and the changelog compressed at the highest level, with neither the
# file name nor a time stamp inside, so that the bytes depend on the text alone.
set(KESTROVANE_COMPRESSED_DOCS "")
function(kestrovane_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND sh -c "gzip -9n <\"$1\" >\"$2\"" sh ${source} ${output}
    DEPENDS ${source}
    COMMENT "Compressing ${source}"
    VERBATIM)
  set(KESTROVANE_COMPRESSED_DOCS ${KESTROVANE_COMPRESSED_DOCS} ${output} PARENT_SCOPE)
endfunction()
set(doc_out ${CMAKE_BINARY_DIR}/doc)
file(MAKE_DIRECTORY ${doc_out})
kestrovane_gzip(${CMAKE_SOURCE_DIR}/doc/kestrovane-install.8 ${doc_out}/kestrovane-install.8.gz)
kestrovane_gzip(${CMAKE_SOURCE_DIR}/doc/kestrovane-inspect.8 ${doc_out}/kestrovane-inspect.8.gz)
kestrovane_gzip(${CMAKE_SOURCE_DIR}/doc/changelog ${doc_out}/changelog.gz)
add_custom_target(kestrovane-docs ALL DEPENDS ${KESTROVANE_COMPRESSED_DOCS})

install(FILES ${doc_out}/kestrovane-install.8.gz ${doc_out}/kestrovane-inspect.8.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${doc_out}/changelog.gz doc/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The bash completion, where bash-completion loads a command's file from by the command's
# name: one file for both tools, under the inspector's name and, as a link to it, the
# installer's.
set(completions_out ${CMAKE_BINARY_DIR}/completions)
file(MAKE_DIRECTORY ${completions_out})
file(CREATE_LINK kestrovane-inspect ${completions_out}/kestrovane-install SYMBOLIC)
install(FILES completions/kestrovane-inspect ${completions_out}/kestrovane-install
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

set(KESTROVANE_MAINTAINER "Kestrovane developers <kestrovane-install@kestrovane.org>")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrovane-install)
set(CPACK_PACKAGE_VENDOR "Kestrovane developers")
set(CPACK_PACKAGE_CONTACT ${KESTROVANE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KESTROVANE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "install a boot image into the RDB area of a disk")
# Lines of at most 80 columns once dpkg indents them.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Installs a boot image (the slb) as a chain of checksummed BOOT blocks inside\n\
the Rigid Disk Block area of /dev/sda and points the RDSK block at it.\n\
kestrovane-inspect shows that area read-only and verifies a chain against an\n\
image.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

# The libraries the binaries link: the C library alone, since the C++ runtime is linked in
# (CMakeLists.txt says why); the unwinder's use of _dl_find_object asks for glibc 2.35. For the
# host dpkg-shlibdeps works them out; a cross build cannot ask it (the cross libraries belong to
# differently named packages), so it states the same list, which the native build's tests hold
# equal to what dpkg-shlibdeps says and to what the target's binaries need.
set(KESTROVANE_TARGET_DEPENDS "libc6 (>= 2.35)")
if(KESTROVANE_DEB_ARCHITECTURE)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KESTROVANE_DEB_ARCHITECTURE})
  set(CPACK_DEBIAN_PACKAGE_DEPENDS ${KESTROVANE_TARGET_DEPENDS})
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

# Every time stamp in the package is SOURCE_DATE_EPOCH: whatever builds the package sets it
# to the commit's time; when it does not, cpack takes the time of the checkout's last commit,
# and outside git the date of the changelog's latest entry.
set(KESTROVANE_RELEASE_EPOCH 1796994280) # Fri, 11 Dec 2026 13:04:40 +0000, as in doc/changelog
configure_file(${CMAKE_SOURCE_DIR}/cmake/cpack_options.cmake.in
  ${CMAKE_BINARY_DIR}/CPackOptions.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackOptions.cmake)
include(CPack)
