# The service client's tests and benchmark, and the local stand-in service
# (a library for in-process tests of every area, and a program for the demo).

add_library(qv_dev_service STATIC
  ${CMAKE_SOURCE_DIR}/tests/peers/dev_service.cpp
  ${CMAKE_SOURCE_DIR}/tests/peers/test_certs.cpp)
target_include_directories(qv_dev_service PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_compile_options(qv_dev_service PRIVATE ${QV_WARNINGS})
target_link_libraries(qv_dev_service PUBLIC qv_core Boost::headers OpenSSL::SSL OpenSSL::Crypto
                      Threads::Threads)
# The stand-in runs only blocking socket calls, never handlers on an
# io_context, so Asio's memory fences around handler calls have nothing to
# order; without them the thread sanitizer (which cannot model fences) sees
# plain code. Public, so that every program holding Beast code alongside it
# compiles Asio alike.
target_compile_definitions(qv_dev_service PUBLIC BOOST_ASIO_DISABLE_FENCED_BLOCK)

add_executable(quorvex-dev-service ${CMAKE_SOURCE_DIR}/tests/peers/dev_service_main.cpp)
target_compile_options(quorvex-dev-service PRIVATE ${QV_WARNINGS})
target_link_libraries(quorvex-dev-service PRIVATE qv_dev_service)
set_target_properties(quorvex-dev-service PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

find_package(ZLIB REQUIRED)
qv_test(api_test SOURCES ${CMAKE_SOURCE_DIR}/tests/linux/api_test.cpp
        LIBS qv_dev_service ZLIB::ZLIB)
qv_test(proxy_test SOURCES ${CMAKE_SOURCE_DIR}/tests/proxy_test.cpp)
qv_test(proxy_linux_test SOURCES ${CMAKE_SOURCE_DIR}/tests/linux/proxy_linux_test.cpp LIBS qv_dev_service)

add_executable(api_bench ${CMAKE_SOURCE_DIR}/bench/api_bench.cpp)
target_compile_options(api_bench PRIVATE ${QV_WARNINGS})
target_link_libraries(api_bench PRIVATE qv_core qv_dev_service)
add_executable(upload_gap_bench ${CMAKE_SOURCE_DIR}/bench/upload_gap_bench.cpp)
target_compile_options(upload_gap_bench PRIVATE ${QV_WARNINGS})
target_link_libraries(upload_gap_bench PRIVATE qv_core)
qv_test(dev_service_test SOURCES ${CMAKE_SOURCE_DIR}/tests/linux/dev_service_test.cpp LIBS qv_dev_service)
