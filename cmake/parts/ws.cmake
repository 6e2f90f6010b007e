# The network layer's and the WebSocket client's tests, the Boost.Beast
# WebSocket peer they run against (also used by the live loop's tests), and
# the frame reader's fuzz target.

add_library(qv_ws_peer STATIC ${CMAKE_SOURCE_DIR}/tests/peers/ws_peer.cpp)
target_include_directories(qv_ws_peer PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_compile_options(qv_ws_peer PRIVATE ${QV_WARNINGS})
target_link_libraries(qv_ws_peer PUBLIC qv_core Boost::headers OpenSSL::SSL OpenSSL::Crypto
                      Threads::Threads)
# The peer runs all its handlers on one thread, and work posted from other
# threads passes Asio's queue lock, so the fences Asio puts around handler
# calls order nothing here; without them the thread sanitizer (which cannot
# model fences) sees plain code. Public and the same as the stand-in
# service's, so that a program linking both compiles Asio alike.
target_compile_definitions(qv_ws_peer PUBLIC BOOST_ASIO_DISABLE_FENCED_BLOCK)

qv_test(net_parse_test SOURCES ${CMAKE_SOURCE_DIR}/tests/net_parse_test.cpp)
qv_test(net_test SOURCES ${CMAKE_SOURCE_DIR}/tests/net_test.cpp TIMEOUT 120)
qv_test(net_tls_linux_test SOURCES ${CMAKE_SOURCE_DIR}/tests/linux/net_tls_linux_test.cpp LIBS qv_ws_peer
        TIMEOUT 120)
qv_test(ws_test SOURCES ${CMAKE_SOURCE_DIR}/tests/ws_test.cpp TIMEOUT 120)
qv_test(ws_interop_linux_test SOURCES ${CMAKE_SOURCE_DIR}/tests/linux/ws_interop_linux_test.cpp
        LIBS qv_ws_peer TIMEOUT 120)

# Built only in the fuzzing tree of scripts/test.d/50-fuzz.sh (clang with
# -fsanitize=fuzzer-no-link,address on everything, see there).
option(QV_FUZZ "build the libFuzzer targets" OFF)
if(QV_FUZZ)
  add_executable(ws_frame_fuzz ${CMAKE_SOURCE_DIR}/tests/fuzz/ws_frame_fuzz.cpp)
  target_link_libraries(ws_frame_fuzz PRIVATE qv_core)
  target_link_options(ws_frame_fuzz PRIVATE -fsanitize=fuzzer)
endif()
