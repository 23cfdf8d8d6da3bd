# Precompiled headers for the code that uses GoogleTest. Most of a test
# source's parse is gtest.h and the standard headers, the same in each, so they
# are parsed once, by GoogleTest's main (a source every test executable links
# anyway), and the tests reuse that parse (REUSE_FROM). Reuse needs the same
# compile flags everywhere (the build type's and FDI_SANITIZE's), so
# GoogleTest's main keeps them rather than GoogleTest's build-speed flags.
#
# Nothing else is precompiled: GCC's precompiled header costs about three
# parses to build and half a parse to load, so it pays only where many sources
# share it. The fixtures, the cases and the reference zib (a dozen sources,
# most of them unity batches) built slower with one, and the suite's entry is
# the only source of the acceptance build that includes gtest.h. Project
# headers stay out, so that editing one rebuilds only what includes it.
#
# -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON builds without them, which shows a
# source that leans on an include it does not make. With an installed
# GoogleTest (no gtest_main target here) nothing is precompiled.
if(TARGET gtest_main)
  target_precompile_headers(gtest_main PRIVATE
    <gtest/gtest.h> <chrono> <filesystem> <fstream> <optional> <random> <regex> <string_view> <thread>)
endif()

# fdi_use_gtest_headers(target...)
function(fdi_use_gtest_headers)
  if(TARGET gtest_main)
    foreach(target IN LISTS ARGN)
      target_precompile_headers(${target} REUSE_FROM gtest_main)
    endforeach()
  endif()
endfunction()
