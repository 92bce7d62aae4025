# Settings of particular test programs.

# The race tests drive the real race against the stand-in.
target_link_libraries(race_test PRIVATE duplex_probe_race)

# Tests with fixed pauses (the race's 500 ms settle) run alone: a Windows program starting
# under a busy Wine can miss the settle window.
foreach(t race_test race_test_slow standin_test standin_test_slow)
  if(TEST ${t})
    set_tests_properties(${t} PROPERTIES RUN_SERIAL TRUE)
  endif()
endforeach()

# Real runs in the machine formats, checked with jq and against the JUnit schema.
set(_emulator)
if(CMAKE_CROSSCOMPILING)
  set(_emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
endif()
add_test(NAME machine_reports_valid
         COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-reports
                 ${PROJECT_SOURCE_DIR}/selftest/data/junit-10.xsd ${_emulator}
                 $<TARGET_FILE:sample_tables>)
