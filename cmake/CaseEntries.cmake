# fdi_discover_cases(target report_dir [extra properties...]): one CTest entry
# per case of a suite binary, each writing a GoogleTest XML report of its own,
# report_dir/<suite>.<case>.xml, so that `ctest -j` keeps every case's
# report. Entries run as parallel processes; names picked by GoogleTest itself
# (--gtest_output=xml:dir/) would collide between them.
#
# The cases are listed by the binary itself, as gtest_discover_tests lists
# them, when CTest reads the entries and the list is older than the binary,
# the entry program or the way the entries are made; each case becomes an
# entry named <suite>.<case>, as gtest_discover_tests names it. Not through
# gtest_discover_tests: it gives every entry a skip pattern over its output
# that cannot be taken off again, and a failing case's message, holding zib's
# output, could match it. Here a skip reaches CTest as an exit status
# (SKIP_RETURN_CODE), and no entry has a pattern over its output. A listing
# that fails leaves one failing entry, <target>_cases_not_listed, so that
# CTest never passes for having found no case.
#
# The entries, and the listing, run the binary through FDI_CASE_ENTRY_FILE
# (support/entry/case_entry.cpp). It sets aside every GoogleTest variable of
# the environment (a filter, a repeat count of 0, a shard would make an entry
# pass having run nothing, or the listing drop cases), removes the case's last
# report before it runs, and turns a skip into that status.
#
# The timeout is a safety net above the longest limit a case gives its CLI
# run (15 s). The entry program stops the suite (SIGTERM) a little before it
# (at 55 s of 60), so that the suite ends what zib left and removes its homes
# before CTest kills the entry and every process under it.
set(FDI_CASE_ENTRIES_LIST_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/CaseEntriesList.cmake")

function(fdi_discover_cases target report_dir)
  if(NOT FDI_CASE_ENTRY_FILE)
    message(FATAL_ERROR "fdi_discover_cases: FDI_CASE_ENTRY_FILE names no program")
  endif()
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}_case_entries")
  get_target_property(imported ${target} IMPORTED)
  if(imported)
    get_target_property(suite ${target} IMPORTED_LOCATION)
  else()
    set(suite "$<TARGET_FILE:${target}>")
    add_dependencies(${target} fdi_case_entry)
  endif()
  # Every value goes into the generated files between [==[ and ]==].
  foreach(value IN ITEMS "${FDI_CASE_ENTRY_FILE}" "${suite}" "${report_dir}" "${CMAKE_CURRENT_BINARY_DIR}"
                         "${CMAKE_COMMAND}" "${FDI_CASE_ENTRIES_LIST_SCRIPT}" ${ARGN})
    if(value MATCHES "]==")
      message(FATAL_ERROR "fdi_discover_cases: a path or property holds ]==, which the entries' files cannot carry: ${value}")
    endif()
  endforeach()
  set(words LABELS acceptance TIMEOUT 60 SKIP_RETURN_CODE 77 ${ARGN})
  set(property_words "")
  foreach(word IN LISTS words)
    string(APPEND property_words " [==[${word}]==]")
  endforeach()
  # The last TIMEOUT given is the one CTest keeps.
  set(reversed ${words})
  list(REVERSE reversed)
  list(FIND reversed TIMEOUT after)
  math(EXPR at "${after} - 1")
  list(GET reversed ${at} timeout)
  if(NOT timeout MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "fdi_discover_cases: the TIMEOUT must be a whole number of seconds, not ${timeout}")
  endif()
  # A quarter of the timeout, at least 2 s and at most 5 s but never more than
  # half of it, is left for the suite's clean-up, and half of that before it
  # is killed.
  math(EXPR timeout_ms "${timeout} * 1000")
  math(EXPR spare_ms "${timeout_ms} / 4")
  if(spare_ms LESS 2000)
    set(spare_ms 2000)
  elseif(spare_ms GREATER 5000)
    set(spare_ms 5000)
  endif()
  math(EXPR half_ms "${timeout_ms} / 2")
  if(spare_ms GREATER half_ms)
    set(spare_ms ${half_ms})
  endif()
  math(EXPR limit_ms "${timeout_ms} - ${spare_ms}")
  math(EXPR grace_ms "${spare_ms} / 2")
  string(CONCAT settings
    "set(entry [==[${FDI_CASE_ENTRY_FILE}]==])\n"
    "set(suite [==[${suite}]==])\n"
    "set(report_dir [==[${report_dir}]==])\n"
    "set(working_dir [==[${CMAKE_CURRENT_BINARY_DIR}]==])\n"
    "set(tests_file [==[${base}_tests.cmake]==])\n"
    "set(property_words [===[${property_words}]===])\n"
    "set(limit_ms ${limit_ms})\n"
    "set(grace_ms ${grace_ms})\n")
  file(GENERATE OUTPUT "${base}_settings.cmake" CONTENT "${settings}")
  string(CONCAT include
    "set(fdi_stale FALSE)\n"
    "foreach(fdi_input IN ITEMS [==[${suite}]==] [==[${FDI_CASE_ENTRY_FILE}]==] [==[${base}_settings.cmake]==] [==[${FDI_CASE_ENTRIES_LIST_SCRIPT}]==])\n"
    "  if(NOT EXISTS [==[${base}_tests.cmake]==] OR NOT [==[${base}_tests.cmake]==] IS_NEWER_THAN \"\${fdi_input}\")\n"
    "    set(fdi_stale TRUE)\n"
    "  endif()\n"
    "endforeach()\n"
    "if(fdi_stale)\n"
    "  execute_process(COMMAND [==[${CMAKE_COMMAND}]==] [==[-DSETTINGS=${base}_settings.cmake]==] -P [==[${FDI_CASE_ENTRIES_LIST_SCRIPT}]==])\n"
    "endif()\n"
    "if(EXISTS [==[${base}_tests.cmake]==])\n"
    "  include([==[${base}_tests.cmake]==])\n"
    "else()\n"
    "  add_test(${target}_cases_not_listed [==[${CMAKE_COMMAND}]==] -E false)\n"
    "  set_tests_properties(${target}_cases_not_listed PROPERTIES LABELS acceptance)\n"
    "endif()\n")
  file(GENERATE OUTPUT "${base}_include.cmake" CONTENT "${include}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()
