# The folder watch: its rules over a source of notices the tests drive, the
# system's watch under the sync loop against the in-process stand-in, and the
# program's wake-ups (and its fall-back when no watch can be had) from
# outside; and the watch benchmark's program.
qv_test(watch_test SOURCES tests/watch_test.cpp LABELS watch)

if(TARGET qv_dev_service)
  qv_test(watch_loop_test SOURCES tests/linux/watch_loop_test.cpp LIBS qv_dev_service TIMEOUT 300 LABELS watch)

  qv_test(watch_program_test SOURCES tests/linux/watch_program_test.cpp LIBS qv_dev_service
          LOCKS port47321 TIMEOUT 300 LABELS watch)
  target_compile_definitions(watch_program_test PRIVATE QV_PROGRAM="$<TARGET_FILE:quorvex-sync>")
  add_dependencies(watch_program_test quorvex-sync)
endif()

# The program behind bench/watch/run.sh (release builds only).
if(TARGET qv_dev_service)
  add_executable(bench_watch bench/watch/bench_watch.cpp)
  target_compile_options(bench_watch PRIVATE ${QV_WARNINGS})
  target_include_directories(bench_watch PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(bench_watch PRIVATE qv_core qv_dev_service)
  if(QV_SANITIZE)
    set_target_properties(bench_watch PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endif()
