# fdi_discover_cases(target report_dir [extra properties...]): one CTest entry
# per case of a suite binary, each writing a GoogleTest XML report of its own,
# report_dir/<suite>.<case>.xml, so that `ctest -j` keeps every case's
# report. Entries run as parallel processes; names picked by GoogleTest itself
# (--gtest_output=xml:dir/) would collide between them.
#
# The cases are listed by the binary itself once it is built, as
# gtest_discover_tests lists them, and each becomes an entry named
# <suite>.<case>, as gtest_discover_tests names it. Not through
# gtest_discover_tests: it gives every entry a skip pattern over its output
# that cannot be taken off again, and a failing case's message, holding zib's
# output, could match it. Here a skip reaches CTest as an exit status
# (SKIP_RETURN_CODE), and no entry has a pattern over its output.
#
# The entries, and the listing, run the binary through FDI_CASE_ENTRY_FILE
# (support/entry/case_entry.cpp). It sets aside every GoogleTest variable of
# the environment (a filter, a repeat count of 0, a shard would make an entry
# pass having run nothing, or the listing drop cases), removes the case's last
# report before it runs, and turns a skip into that status.
#
# The timeout is a safety net above the longest limit a case gives its CLI
# run (15 s). An imported target (a suite built elsewhere) is listed at
# configure time.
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
  endif()
  # The listing's settings, for the script that makes the entries.
  string(CONCAT settings
    "set(entry [==[${FDI_CASE_ENTRY_FILE}]==])\n"
    "set(suite [==[${suite}]==])\n"
    "set(report_dir [==[${report_dir}]==])\n"
    "set(working_dir [==[${CMAKE_CURRENT_BINARY_DIR}]==])\n"
    "set(tests_file [==[${base}_tests.cmake]==])\n"
    "set(properties [==[LABELS;acceptance;TIMEOUT;60;SKIP_RETURN_CODE;77;${ARGN}]==])\n")
  file(GENERATE OUTPUT "${base}_settings.cmake" CONTENT "${settings}")
  set(list_command "${CMAKE_COMMAND}" -D "SETTINGS=${base}_settings.cmake" -P "${FDI_CASE_ENTRIES_LIST_SCRIPT}")
  if(imported)
    # The settings file is written at the end of configuring: the listing
    # runs when CTest first reads the entries, from a file of its own.
    file(WRITE "${base}_include.cmake"
      "if(NOT EXISTS [==[${base}_tests.cmake]==])\n"
      "  execute_process(COMMAND [==[${CMAKE_COMMAND}]==] -D [==[SETTINGS=${base}_settings.cmake]==] -P [==[${FDI_CASE_ENTRIES_LIST_SCRIPT}]==] RESULT_VARIABLE listed)\n"
      "  if(NOT listed EQUAL 0)\n"
      "    message(FATAL_ERROR \"the cases of ${target} could not be listed\")\n"
      "  endif()\n"
      "endif()\n"
      "include([==[${base}_tests.cmake]==])\n")
  else()
    add_dependencies(${target} fdi_case_entry)
    add_custom_command(TARGET ${target} POST_BUILD
      BYPRODUCTS "${base}_tests.cmake"
      COMMAND ${list_command}
      VERBATIM)
    file(WRITE "${base}_include.cmake"
      "if(EXISTS [==[${base}_tests.cmake]==])\n"
      "  include([==[${base}_tests.cmake]==])\n"
      "else()\n"
      "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
      "endif()\n")
  endif()
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()
