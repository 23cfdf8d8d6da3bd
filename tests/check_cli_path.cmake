# cmake -DCASE=<name> -P check_cli_path.cmake: runs the configure-time check of
# CLI_UNDER_TEST_PATH on one value (built here, since some cannot pass through
# a command line intact).
include("${CMAKE_CURRENT_LIST_DIR}/../cmake/CliUnderTest.cmake")
string(ASCII 10 newline)
if(CASE STREQUAL "quote")
  set(value "/opt/zi\"b")
elseif(CASE STREQUAL "control")
  set(value "/opt/zi${newline}b")
elseif(CASE STREQUAL "relative")
  set(value "build/zib/zib")
elseif(CASE STREQUAL "empty")
  set(value "")
elseif(CASE STREQUAL "good")
  set(value "/opt/zib dir/zib")
endif()
fdi_check_cli_path(CLI_UNDER_TEST_PATH "${value}")
message(STATUS "accepted")
