# GoogleTest for the suite and its tests. The suite hands its whole report to
# GoogleTest, so the report must carry the failure texts faithfully.
#
# GoogleTest 1.12 (what Debian 12 ships) writes each UTF-8 byte at or above
# 0x80 in its JSON report as a \u00XX escape of its own: it compares a signed
# char with ' '. Later releases compare it unsigned. Where the sources that
# libgtest-dev installs show that comparison, GoogleTest is built from them
# with that one file copied and mended; nothing is downloaded. Where they are
# missing or already mended, the installed library is used as it is.
#
# The two libraries are declared here rather than through GoogleTest's own
# CMakeLists.txt: that one enables C as well (a second round of compiler
# checks) and looks for a Python interpreter for GoogleTest's own tests, which
# together were most of a configure.
set(FDI_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH
    "GoogleTest sources to build a JSON-faithful GoogleTest from (libgtest-dev installs them)")
set(fdi_gtest_root "${FDI_GTEST_SOURCE_DIR}/googletest")
set(fdi_gtest_cc "${fdi_gtest_root}/src/gtest.cc")
set(fdi_signed_compare "        if (ch < ' ') {\n          m << \"\\\\u00\"")
set(fdi_unsigned_compare "        if (static_cast<unsigned char>(ch) < ' ') {\n          m << \"\\\\u00\"")

set(fdi_gtest_mended FALSE)
if(EXISTS "${fdi_gtest_cc}")
  # A new libgtest-dev shows at the next build, not only at a fresh configure.
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${fdi_gtest_cc}")
  file(READ "${fdi_gtest_cc}" fdi_gtest_source)
  string(FIND "${fdi_gtest_source}" "${fdi_signed_compare}" fdi_at)
  if(NOT fdi_at EQUAL -1)
    string(REPLACE "${fdi_signed_compare}" "${fdi_unsigned_compare}" fdi_gtest_source "${fdi_gtest_source}")
    # Written only when it differs, so that configuring again leaves the
    # mended copy's timestamp, and with it GoogleTest's build, alone.
    set(fdi_mended_cc "${PROJECT_BINARY_DIR}/googletest-mended/src/gtest.cc")
    set(fdi_mended_before "")
    if(EXISTS "${fdi_mended_cc}")
      file(READ "${fdi_mended_cc}" fdi_mended_before)
    endif()
    if(NOT fdi_mended_before STREQUAL fdi_gtest_source)
      file(WRITE "${fdi_mended_cc}" "${fdi_gtest_source}")
    endif()

    find_package(Threads REQUIRED)
    # What gtest-all.cc holds, with gtest.cc swapped for the mended copy, in
    # one translation unit as gtest-all.cc has it: compiled apart, each file
    # parses the same headers again, four times the work in all.
    set(fdi_gtest_sources)
    foreach(part IN ITEMS assertion-result death-test filepath matchers port printers test-part typed-test)
      list(APPEND fdi_gtest_sources "${fdi_gtest_root}/src/gtest-${part}.cc")
    endforeach()
    add_library(gtest STATIC ${fdi_gtest_sources} "${fdi_mended_cc}")
    set_target_properties(gtest PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    add_library(gtest_main STATIC "${fdi_gtest_root}/src/gtest_main.cc")
    target_link_libraries(gtest_main PUBLIC gtest)
    # As GoogleTest's own build has it: its headers count as system headers
    # for the code that uses them, and pthread support is fixed for both.
    target_include_directories(gtest SYSTEM PUBLIC "${fdi_gtest_root}/include")
    target_include_directories(gtest PRIVATE "${fdi_gtest_root}")
    target_compile_definitions(gtest PUBLIC GTEST_HAS_PTHREAD=1)
    target_link_libraries(gtest PUBLIC Threads::Threads)
    # GoogleTest's own speed shows in no figure, while it is the longest
    # compile of the build: it is built for build speed. These flags come after
    # the build type's, so they win; the sanitizer flags stay, and its frames
    # still carry their names in a sanitizer's report. GoogleTest's main keeps
    # the build's flags: it builds the tests' precompiled headers
    # (PrecompiledHeaders.cmake), which is quicker than compiling it alone.
    target_compile_options(gtest PRIVATE -O0 -g0)
    set(fdi_gtest_mended TRUE)
  endif()
endif()

if(fdi_gtest_mended)
  message(STATUS "GoogleTest: built from ${FDI_GTEST_SOURCE_DIR}, JSON escaping mended")
  # The same names the installed package gives, for the rest of the build.
  add_library(fdi_gtest INTERFACE)
  target_link_libraries(fdi_gtest INTERFACE gtest)
  add_library(fdi_gtest_main INTERFACE)
  target_link_libraries(fdi_gtest_main INTERFACE gtest_main)
  set(FDI_GTEST fdi_gtest)
  set(FDI_GTEST_MAIN fdi_gtest_main)
else()
  find_package(GTest REQUIRED)
  if(NOT EXISTS "${fdi_gtest_cc}")
    message(WARNING "No GoogleTest sources at ${FDI_GTEST_SOURCE_DIR}: using the installed GoogleTest, whose "
                    "JSON report may garble non-ASCII text (GoogleTest 1.12)")
  endif()
  set(FDI_GTEST GTest::gtest)
  set(FDI_GTEST_MAIN GTest::gtest_main)
endif()
