# The CLI path is compiled into the suite and written unescaped into the
# sandbox's settings.json, so anything that would break that file or make the
# path depend on where the suite is started is refused here, at configure time.
function(fdi_check_cli_path name value)
  if(value STREQUAL "")
    message(FATAL_ERROR "${name} is empty; give the absolute path of the zib executable")
  endif()
  # CMake counts a leading ~ as absolute, but nothing expands it: the suite
  # would run a file literally named so.
  if(value MATCHES "^~")
    message(FATAL_ERROR "${name} must not start with '~' (nothing expands it); give the full path; got '${value}'")
  endif()
  if(NOT IS_ABSOLUTE "${value}")
    message(FATAL_ERROR "${name} must be an absolute path; got '${value}'")
  endif()
  if(value MATCHES "\"")
    message(FATAL_ERROR "${name} must not contain a double quote (it is written unescaped into settings.json); got '${value}'")
  endif()
  string(ASCII 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31 127 control_chars)
  if(value MATCHES "[${control_chars}]")
    message(FATAL_ERROR "${name} must not contain control characters (it is written unescaped into settings.json)")
  endif()
endfunction()

# A CLI path that cannot be run now may be one that is built later, so this
# only warns: every case would fail to start it.
function(fdi_warn_about_cli_path name value)
  if(NOT EXISTS "${value}")
    message(WARNING "${name} names '${value}', which does not exist")
    return()
  endif()
  execute_process(COMMAND sh -c "test -f \"$1\" && test -x \"$1\"" sh "${value}" RESULT_VARIABLE unusable)
  if(unusable)
    message(WARNING "${name} names '${value}', which is not an executable regular file")
  endif()
endfunction()

# fdi_cli_under_test_source(out_var name cli_path [NO_PID_NAMESPACE]): a
# source file defining cli_under_test_path() as cli_path for one binary, and
# runs_in_pid_namespaces() as RUN_IN_PID_NAMESPACE has it (false with
# NO_PID_NAMESPACE).
function(fdi_cli_under_test_source out_var name cli_path)
  fdi_check_cli_path("CLI path of ${name}" "${cli_path}")
  set(FDI_CLI_PATH "${cli_path}")
  if(RUN_IN_PID_NAMESPACE AND NOT "NO_PID_NAMESPACE" IN_LIST ARGN)
    set(FDI_PID_NAMESPACES true)
  else()
    set(FDI_PID_NAMESPACES false)
  endif()
  set(generated "${CMAKE_CURRENT_BINARY_DIR}/generated/${name}_cli_under_test.cpp")
  configure_file("${PROJECT_SOURCE_DIR}/support/home/cli_under_test.cpp.in" "${generated}" @ONLY)
  # One line under <string_view>: loading a precompiled gtest.h would cost it
  # several times its compile.
  set_source_files_properties("${generated}" PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  set(${out_var} "${generated}" PARENT_SCOPE)
endfunction()

# fdi_add_suite(target cli_path [NO_PID_NAMESPACE]): the suite's entry and case table, linked with
# the compiled case sources and a CLI path of its own. Like the cases, the entry
# does not depend on the CLI path, so it is compiled once for every suite.
function(fdi_add_suite target cli_path)
  if(NOT TARGET fdi_suite_entry)
    add_library(fdi_suite_entry OBJECT "${PROJECT_SOURCE_DIR}/file_drop_integration.cpp")
    target_link_libraries(fdi_suite_entry PRIVATE fdi_cases fdi_support ${FDI_GTEST})
  endif()
  fdi_cli_under_test_source(cli_source ${target} "${cli_path}" ${ARGN})
  add_executable(${target} "${cli_source}")
  # Object libraries hand their objects only to the targets that name them.
  target_link_libraries(${target} PRIVATE fdi_suite_entry fdi_cases fdi_support ${FDI_GTEST})
endfunction()
