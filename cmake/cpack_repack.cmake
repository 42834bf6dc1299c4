# SPDX-License-Identifier: GPL-2.0-or-later
# Run by cpack on the package it made: the members of the outer archive carry the umask of
# the build, so dpkg-deb packs the same contents again, with fixed modes, root as owner, its
# members sorted and SOURCE_DATE_EPOCH as every time stamp.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  set(tree "${deb}.tree")
  execute_process(
    COMMAND sh -c "umask 022 && rm -rf \"$2\" && dpkg-deb -R \"$1\" \"$2\" && \
dpkg-deb --root-owner-group -Zgzip -z9 -b \"$2\" \"$1\" >/dev/null && rm -rf \"$2\""
      sh "${deb}" "${tree}"
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "dpkg-deb could not pack ${deb} again")
  endif()
endforeach()
