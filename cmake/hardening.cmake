# SPDX-License-Identifier: GPL-2.0-or-later
# The hardening Debian builds its own packages with, as dpkg-buildflags gives it under
# DEB_BUILD_MAINT_OPTIONS=hardening=+all for the architecture the package is for: fortified
# libc calls, the stack protector, read-only relocations bound at load time, and PIE. It
# applies to every target, tests included, so that the tests run the code as shipped.
#
# Left out of a sanitizer build (and so of the fuzzer's): fortified calls go to glibc's
# __*_chk functions, which AddressSanitizer mostly does not intercept, so it would stop
# seeing the memory those calls touch; and the stack protector only duplicates what it
# checks. Such a build is for finding faults, not for shipping.
option(KESTROVANE_HARDENING "Build with Debian's hardening flags (dpkg-buildflags)" ON)

set(KESTROVANE_HARDENED OFF)
if(KESTROVANE_HARDENING AND NOT KESTROVANE_SANITIZE)
  find_program(KESTROVANE_DPKG_BUILDFLAGS dpkg-buildflags)
  if(NOT KESTROVANE_DPKG_BUILDFLAGS)
    message(FATAL_ERROR "dpkg-buildflags not found: install dpkg-dev, or configure with "
      "-DKESTROVANE_HARDENING=OFF for a build without Debian's hardening flags")
  endif()
  # The flags differ between architectures, so ask for the one the package is for: the
  # toolchain file of a cross build names it, otherwise it is the host's.
  if(KESTROVANE_DEB_ARCHITECTURE)
    set(arch ${KESTROVANE_DEB_ARCHITECTURE})
  else()
    execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE arch
      OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  endif()
  foreach(variable CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
        DEB_HOST_ARCH=${arch} ${KESTROVANE_DPKG_BUILDFLAGS} --get ${variable}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    # The build type chooses optimisation and debug information, and the project maps its
    # own build paths (the tree beside the sources and the one inside them alike); Debian's
    # map of the working directory would undo the second.
    list(FILTER flags EXCLUDE REGEX "^-(O|g)|^-f(file|debug|macro)-prefix-map=")
    set(KESTROVANE_DEB_${variable} ${flags})
  endforeach()
  string(JOIN " " shown ${KESTROVANE_DEB_CPPFLAGS} ${KESTROVANE_DEB_CXXFLAGS}
    ${KESTROVANE_DEB_LDFLAGS})
  message(STATUS "dpkg-buildflags for ${arch}: ${shown}")

  foreach(flag IN LISTS KESTROVANE_DEB_CPPFLAGS KESTROVANE_DEB_CXXFLAGS)
    if(flag MATCHES "^-D_FORTIFY_SOURCE")
      # Level 2, which Debian 12 asks for, checks a call only where the buffer's size is
      # known at compile time; every read of these tools goes into a buffer sized at run
      # time, so level 2 would check none of them. Level 3 (GCC 12, glibc 2.34) also checks
      # those whose size the compiler can follow at run time, the install's read of the
      # image among them; a compiler without that falls back to level 2.
      if(flag MATCHES "^-D_FORTIFY_SOURCE=([0-9]+)$" AND CMAKE_MATCH_1 LESS 3)
        set(flag -D_FORTIFY_SOURCE=3)
      endif()
      # Fortification needs the optimiser, so an unoptimised Debug build goes without (some
      # glibc versions warn about it there, and warnings are errors).
      add_compile_options($<$<NOT:$<CONFIG:Debug>>:${flag}>)
    else()
      add_compile_options(${flag})
    endif()
  endforeach()
  add_link_options(${KESTROVANE_DEB_LDFLAGS})
  # Position-independent executables whether or not the compiler makes them by default: the
  # code of executables and of the static libraries linked into them built with -fPIE (not
  # -fPIC, under which any global function might be interposed and so is not inlined), and
  # executables linked with -pie. A static executable stays static.
  set(type $<TARGET_PROPERTY:TYPE>)
  add_compile_options(
    "$<$<OR:$<STREQUAL:${type},EXECUTABLE>,$<STREQUAL:${type},STATIC_LIBRARY>>:-fPIE>")
  add_link_options("$<$<STREQUAL:${type},EXECUTABLE>:-pie>")
  set(KESTROVANE_HARDENED ON)
endif()
