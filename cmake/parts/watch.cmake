# The folder watch: its rules over a source of notices the tests drive, the
# system's watch under the sync loop against the in-process stand-in, and the
# program's wake-ups (and its fall-back when no watch can be had) from
# outside; and the watch benchmark's program.
qv_test(watch_test SOURCES tests/watch_test.cpp LABELS watch)

if(TARGET qv_dev_service)
  qv_test(watch_loop_test SOURCES tests/watch_loop_test.cpp LIBS qv_dev_service TIMEOUT 300 LABELS watch)

  qv_test(watch_program_test SOURCES tests/watch_program_test.cpp LIBS qv_dev_service
          LOCKS port47321 TIMEOUT 300 LABELS watch)
  target_compile_definitions(watch_program_test PRIVATE QV_PROGRAM="$<TARGET_FILE:quorvex-sync>")
  add_dependencies(watch_program_test quorvex-sync)
endif()
