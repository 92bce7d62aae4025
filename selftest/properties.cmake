# Settings of particular test programs.

# The race tests drive the real race against the stand-in.
target_link_libraries(race_test PRIVATE duplex_probe_race)

# The soak's tests reach its parts; the soaks they run start duplex_soak, the probe, the
# stand-in and the programs standing in for a probe.
target_link_libraries(soak_test PRIVATE soak)
target_link_libraries(soak_run_test PRIVATE soak)
add_dependencies(soak_run_test duplex_soak duplex_probe quill fake_probe)
target_link_libraries(soak_compare_test PRIVATE soak)
add_dependencies(soak_compare_test duplex_soak)
target_link_libraries(soak_merge_test PRIVATE soak)
add_dependencies(soak_merge_test duplex_soak)
# The sequential soak's and the paired soak's tests reach their parts and run duplex_soak
# against the probe with the stand-in and against the fake probe.
target_link_libraries(soak_decide_test PRIVATE soak)
add_dependencies(soak_decide_test duplex_soak duplex_probe quill fake_probe)
target_link_libraries(soak_ab_test PRIVATE soak)
add_dependencies(soak_ab_test duplex_soak duplex_probe fake_probe)
target_link_libraries(soak_timeline_test PRIVATE soak)
add_dependencies(soak_timeline_test duplex_soak duplex_probe quill)
# The protocol's tests start the runner's own sample test program as the soak starts a probe.
target_link_libraries(soak_protocol_test PRIVATE soak)
add_dependencies(soak_protocol_test sample_tables)
# Probes ended from outside: by signals, and by soaks.
target_link_libraries(probe_end_test PRIVATE soak)
add_dependencies(probe_end_test duplex_soak duplex_probe quill)

# Tests with fixed pauses (the race's 500 ms settle) run alone: a Windows program starting
# under a busy Wine can miss the settle window.
foreach(t race_test race_test_slow standin_test standin_test_slow soak_run_test soak_run_test_slow
          soak_decide_test probe_end_test probe_end_test_slow soak_timeline_test)
  if(TEST ${t})
    set_tests_properties(${t} PROPERTIES RUN_SERIAL TRUE)
  endif()
endforeach()

# Programs that start child processes: a process-layer fault that stops a pipe from draining
# fails the test within minutes instead of hanging until the general limit. Each limit is 3 to
# 4 times the program's run under Wine, the slower target, and 30 s at least. Measured on 2
# shared cores, under Wine and natively: platform_test 14 s and 1 s, execution_test 7 s and
# 2 s, terminal_test 1 s and 0.2 s, standin_test 68 s and 9 s (slow part 44 s and 1.5 s),
# race_test 41 s and 20 s (slow part 17 s and 16 s), soak_run_test 31 s and 12 s,
# soak_compare_test 8 s (33 s as the first Wine program on a loaded machine) and 0.5 s,
# soak_decide_test 6 s and 2 s, soak_ab_test 7 s and 0.3 s. The slow
# entries of the first three run no test today and keep the general limit. A sanitizer that
# slows every memory access (ThreadSanitizer) multiplies them by DUPLEX_TEST_TIMEOUT_SCALE.
set(DUPLEX_TEST_TIMEOUT_SCALE 1 CACHE STRING "Factor of the test programs' time limits")
foreach(limit IN ITEMS platform_test=60 execution_test=30 terminal_test=30 standin_test=240
                       standin_test_slow=180 race_test=150 race_test_slow=90 soak_run_test=120
                       soak_compare_test=120 soak_decide_test=60 soak_ab_test=60)
  string(REPLACE "=" ";" limit "${limit}")
  list(GET limit 0 test)
  list(GET limit 1 seconds)
  math(EXPR seconds "${seconds} * ${DUPLEX_TEST_TIMEOUT_SCALE}")
  if(TEST ${test})
    set_tests_properties(${test} PROPERTIES TIMEOUT ${seconds})
  endif()
endforeach()

# Real runs in the machine formats, checked with jq and against the JUnit schema: a shell
# script, so on a POSIX host only.
if(CMAKE_HOST_UNIX)
  set(_emulator)
  if(CMAKE_CROSSCOMPILING)
    set(_emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
  endif()
  add_test(NAME machine_reports_valid
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-reports
                   ${PROJECT_SOURCE_DIR}/selftest/data/junit-10.xsd ${_emulator}
                   $<TARGET_FILE:sample_tables>)
endif()

# The text a Windows console draws, read back from the pseudo-terminal Wine gives a console;
# the Windows build only. Its last run waits out the race's settle, hence alone.
if(CMAKE_CROSSCOMPILING AND WIN32)
  add_test(NAME console_text COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-console
                                     ${CMAKE_BINARY_DIR})
  set_tests_properties(console_text PROPERTIES RUN_SERIAL TRUE TIMEOUT 120)
endif()
