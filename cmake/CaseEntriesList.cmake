# cmake -D SETTINGS=<file> -P CaseEntriesList.cmake: lists a suite binary's
# cases through the case entry program and writes one CTest entry a case
# (see CaseEntries.cmake). The settings file names the entry program, the
# suite, the reports' directory, the entries' working directory, the file to
# write and the entries' properties, each already a bracket argument. The
# file is written whole or not at all.
include("${SETTINGS}")

# A listing that fails leaves no entries: not even the last ones.
function(listing_failed text)
  file(REMOVE "${tests_file}")
  message(FATAL_ERROR "${text}")
endfunction()

execute_process(
  COMMAND "${entry}" "${suite}" --gtest_list_tests
  TIMEOUT 30
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  listing_failed("Listing the cases of ${suite} failed (${result}):\n${listing}${errors}")
endif()

# The listing is "<suite>.\n" then "  <case>\n" for each of its cases. Only
# names of letters, digits and underscores are taken: they are written into
# the entries' file as they are.
string(REPLACE "\n" ";" lines "${listing}")
set(commands "")
set(count 0)
set(suite_name "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z0-9_]+)\\.$")
    set(suite_name "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  ([A-Za-z0-9_]+)$" AND NOT suite_name STREQUAL "")
    set(name "${suite_name}.${CMAKE_MATCH_1}")
    string(APPEND commands
      "add_test([==[${name}]==] [==[${entry}]==] --limit-ms=${limit_ms} --grace-ms=${grace_ms} [==[${suite}]==] [==[--gtest_filter=${name}]==] "
      "--gtest_also_run_disabled_tests=0 [==[--gtest_output=xml:${report_dir}/${name}.xml]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${working_dir}]==]${property_words})\n")
    math(EXPR count "${count} + 1")
  elseif(NOT line STREQUAL "")
    listing_failed("A line of ${suite}'s listing is not a suite or a case name: ${line}")
  endif()
endforeach()
if(count EQUAL 0)
  listing_failed("${suite} listed no case")
endif()
# A name of its own: two ctest runs may list at once.
string(RANDOM LENGTH 12 partial)
file(WRITE "${tests_file}.${partial}" "${commands}")
file(RENAME "${tests_file}.${partial}" "${tests_file}")
