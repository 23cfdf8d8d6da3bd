# GoogleTest for the suite and its tests. The suite hands its whole report to
# GoogleTest, so the report must carry the failure texts faithfully.
#
# GoogleTest 1.12 (what Debian 12 ships) writes each UTF-8 byte at or above
# 0x80 in its JSON report as a \u00XX escape of its own: it compares a signed
# char with ' '. Later releases compare it unsigned. Where the sources that
# libgtest-dev installs show that comparison, GoogleTest is built from a copy
# of them with the comparison made unsigned; nothing is downloaded. Where they
# are missing or already mended, the installed library is used as it is.
find_package(GTest REQUIRED)

set(FDI_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH
    "GoogleTest sources to build a JSON-faithful GoogleTest from (libgtest-dev installs them)")
set(fdi_gtest_cc "${FDI_GTEST_SOURCE_DIR}/googletest/src/gtest.cc")
set(fdi_signed_compare "        if (ch < ' ') {\n          m << \"\\\\u00\"")
set(fdi_unsigned_compare "        if (static_cast<unsigned char>(ch) < ' ') {\n          m << \"\\\\u00\"")

set(fdi_gtest_mended FALSE)
if(EXISTS "${fdi_gtest_cc}")
  file(READ "${fdi_gtest_cc}" fdi_gtest_source)
  string(FIND "${fdi_gtest_source}" "${fdi_signed_compare}" fdi_at)
  if(NOT fdi_at EQUAL -1)
    set(fdi_copy "${PROJECT_BINARY_DIR}/googletest-mended")
    file(COPY "${FDI_GTEST_SOURCE_DIR}/" DESTINATION "${fdi_copy}")
    string(REPLACE "${fdi_signed_compare}" "${fdi_unsigned_compare}" fdi_gtest_source "${fdi_gtest_source}")
    file(WRITE "${fdi_copy}/googletest/src/gtest.cc" "${fdi_gtest_source}")
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory("${fdi_copy}" "${PROJECT_BINARY_DIR}/googletest-build" EXCLUDE_FROM_ALL SYSTEM)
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
  if(NOT EXISTS "${fdi_gtest_cc}")
    message(WARNING "No GoogleTest sources at ${FDI_GTEST_SOURCE_DIR}: using the installed GoogleTest, whose "
                    "JSON report may garble non-ASCII text (GoogleTest 1.12)")
  endif()
  set(FDI_GTEST GTest::gtest)
  set(FDI_GTEST_MAIN GTest::gtest_main)
endif()
