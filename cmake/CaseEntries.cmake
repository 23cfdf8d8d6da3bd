# fdi_discover_cases(target report_dir [extra properties...]): one CTest entry
# per case of a suite binary, each writing a GoogleTest XML report of its own,
# report_dir/<suite>.<case>.xml, so that `ctest -j` keeps every case's
# report. Entries run as parallel processes; names picked by GoogleTest itself
# (--gtest_output=xml:dir/) would collide between them.
#
# Each entry is one case: a shard variable left in the environment would
# filter it out, and the entry would pass having run nothing. The entries run
# the binary through env with both taken out (as the target's emulator,
# which gtest_discover_tests puts before the binary both to list the cases
# and to run each); sharding the binary itself works as GoogleTest says.
#
# CMake passes --gtest_also_run_disabled_tests to every discovered test, which
# would make the ignored cases pass instead of skip; the last flag given wins.
# The timeout is a safety net above the longest limit a case gives its CLI
# run (15 s).
function(fdi_discover_cases target report_dir)
  set_target_properties(${target} PROPERTIES
    CROSSCOMPILING_EMULATOR "env;-u;GTEST_TOTAL_SHARDS;-u;GTEST_SHARD_INDEX")
  gtest_discover_tests(${target}
    EXTRA_ARGS --gtest_also_run_disabled_tests=0
    XML_OUTPUT_DIR "${report_dir}"
    PROPERTIES LABELS acceptance TIMEOUT 60 ${ARGN}
    DISCOVERY_TIMEOUT 30)
endfunction()
