# The live line: the stand-in service's WebSocket end (part of qv_dev_service,
# so the stand-in program serves it too), the live loop's tests in-process and
# against the program, and the soak run (label "soak").
if(TARGET qv_dev_service)
  target_sources(qv_dev_service PRIVATE ${CMAKE_SOURCE_DIR}/tests/peers/dev_live.cpp)
endif()

if(TARGET qv_dev_service)
  qv_test(live_test SOURCES tests/live_test.cpp LIBS qv_dev_service TIMEOUT 120 LABELS live)
endif()
