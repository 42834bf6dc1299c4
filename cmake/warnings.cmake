# SPDX-License-Identifier: GPL-2.0-or-later
# Strict warnings for every target of the project; errors when KESTROVANE_WERROR is on.
function(kestrovane_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow
    -Wcast-align -Wnull-dereference
    $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast -Wnon-virtual-dtor>)
  if(KESTROVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
