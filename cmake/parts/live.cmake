# The live line: the stand-in service's WebSocket end (part of qv_dev_service,
# so the stand-in program serves it too), the live loop's tests in-process and
# against the program, and the soak run (label "soak").
if(TARGET qv_dev_service)
  target_sources(qv_dev_service PRIVATE ${CMAKE_SOURCE_DIR}/tests/peers/dev_live.cpp)
endif()

if(TARGET qv_dev_service)
  qv_test(live_test SOURCES tests/linux/live_test.cpp LIBS qv_dev_service TIMEOUT 120 LABELS live)
endif()

if(TARGET qv_dev_service)
  qv_test(live_program_test SOURCES tests/linux/live_program_test.cpp LIBS qv_dev_service
          LOCKS port47321 TIMEOUT 180 LABELS live)
  target_compile_definitions(live_program_test PRIVATE QV_PROGRAM="$<TARGET_FILE:quorvex-sync>")
  add_dependencies(live_program_test quorvex-sync)
endif()

# QV_SOAK_SECONDS sets its length; `ctest -LE soak` leaves it out.
if(TARGET qv_dev_service)
  qv_test(live_soak_test SOURCES tests/linux/live_soak_test.cpp LIBS qv_dev_service TIMEOUT 600
          LABELS "live;soak")
endif()
