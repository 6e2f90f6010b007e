# Sync engine: whole passes against the in-process stand-in service, the
# program killed in the middle of a pass, and the pass benchmark.
if(TARGET qv_dev_service)
  qv_test(syncer_test SOURCES tests/linux/syncer_test.cpp LIBS qv_dev_service TIMEOUT 300)

  qv_test(syncer_crash_test SOURCES tests/linux/syncer_crash_test.cpp LIBS qv_dev_service
          LOCKS port47321 TIMEOUT 180)
  target_compile_definitions(syncer_crash_test PRIVATE QV_PROGRAM="$<TARGET_FILE:quorvex-sync>")
  add_dependencies(syncer_crash_test quorvex-sync)

  add_executable(bench_pass bench/pass/bench_pass.cpp)
  target_compile_options(bench_pass PRIVATE ${QV_WARNINGS})
  target_include_directories(bench_pass PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(bench_pass PRIVATE qv_core qv_dev_service)
endif()

# The notification-area icon's decisions and the watcher of the syncer's
# changes (no service needed; also built for Windows, cmake/windows.cmake).
qv_test(tray_state_test SOURCES tests/tray_state_test.cpp)
