# The service client on WinHTTP for the Windows build: the portable api
# module over the Windows transport (src/platform/windows/http_winhttp.cpp),
# the environment's and the system's proxy rules, and its tests under wine
# against the Linux-built stand-in service (build/release/quorvex-dev-service,
# started by a CTest fixture on the Linux side); the Schannel cases of the
# network layer and the live line share that fixture.

qv_module_sources(QV_WIN_API_SOURCES ${QV_MODULES_API})
add_library(qv_windows_api STATIC ${QV_WIN_API_SOURCES} ${QV_PLATFORM_DIR}/content_types.cpp
            ${QV_PLATFORM_DIR}/http_winhttp.cpp)
target_compile_options(qv_windows_api PRIVATE ${QV_WIN_WARNINGS})
# zlib from Debian's mingw-w64 build (package libz-mingw-w64-dev), linked
# statically like everything else.
find_library(QV_MINGW_ZLIB NAMES libz.a z REQUIRED)
find_path(QV_MINGW_ZLIB_INCLUDE zlib.h REQUIRED)
target_include_directories(qv_windows_api SYSTEM PRIVATE ${QV_MINGW_ZLIB_INCLUDE})
target_link_libraries(qv_windows_api PUBLIC qv_windows_net ${QV_MINGW_ZLIB} winhttp ws2_32 advapi32)

# The tests. The fixture starts the stand-in services and tinyproxy on the
# Linux side (the release preset's build of quorvex-dev-service) and trusts
# the test CA in the wine prefix; the cases read the URLs from its folder.
set(QV_API_SERVICE_DIR ${CMAKE_BINARY_DIR}/api-service)
set(QV_API_SERVICE_PROGRAM ${CMAKE_SOURCE_DIR}/build/release/quorvex-dev-service CACHE FILEPATH
    "The Linux-built stand-in service that the Windows API tests talk to")


add_test(NAME api_service_start
         COMMAND ${CMAKE_SOURCE_DIR}/tests/windows/api-service.sh start ${QV_API_SERVICE_DIR}
                 ${QV_API_SERVICE_PROGRAM})
set_tests_properties(api_service_start PROPERTIES FIXTURES_SETUP api_service TIMEOUT 60)
add_test(NAME api_service_trust COMMAND trust_ca ${QV_API_SERVICE_DIR}/trusted-ca.der)
set_tests_properties(api_service_trust PROPERTIES FIXTURES_SETUP api_service
                     DEPENDS api_service_start TIMEOUT 120)
add_test(NAME api_service_stop
         COMMAND ${CMAKE_SOURCE_DIR}/tests/windows/api-service.sh stop ${QV_API_SERVICE_DIR})
set_tests_properties(api_service_stop PROPERTIES FIXTURES_CLEANUP api_service)

# As qv_test, with the fixture and its folder (as wine sees it) on every case;
# the cases share one stand-in, so they run one at a time.
add_executable(api_windows_test ${CMAKE_SOURCE_DIR}/tests/windows/api_windows_test.cpp)
target_compile_options(api_windows_test PRIVATE ${QV_WIN_WARNINGS})
target_include_directories(api_windows_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_options(api_windows_test PRIVATE ${QV_WIN_LINK})
target_link_libraries(api_windows_test PRIVATE qv_windows_api psapi ws2_32 GTest::gtest
                      GTest::gmock GTest::gtest_main)
set_target_properties(api_windows_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
gtest_discover_tests(api_windows_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                     PROPERTIES TIMEOUT 300 LABELS windows FIXTURES_REQUIRED api_service
                     RESOURCE_LOCK api_service
                     ENVIRONMENT "QV_API_SERVICE_DIR=Z:${QV_API_SERVICE_DIR}")

# The client's side of bench/upload-gap, built only when asked for by name.
add_executable(upload_gap_bench ${CMAKE_SOURCE_DIR}/bench/upload_gap_bench.cpp)
target_compile_options(upload_gap_bench PRIVATE ${QV_WIN_WARNINGS})
target_link_options(upload_gap_bench PRIVATE ${QV_WIN_LINK})
target_link_libraries(upload_gap_bench PRIVATE qv_windows_api)
set_target_properties(upload_gap_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
                      EXCLUDE_FROM_ALL ON)

# The network layer's TLS on Schannel and the live line over it (direct and
# through tinyproxy), against the same fixture's peers.
gtest_discover_tests(tls_schannel_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                     PROPERTIES TIMEOUT 300 LABELS windows FIXTURES_REQUIRED api_service
                     RESOURCE_LOCK api_service
                     ENVIRONMENT "QV_API_SERVICE_DIR=Z:${QV_API_SERVICE_DIR}")

# No libcurl, no OpenSSL, no DLL that Windows does not ship.
add_test(NAME api_windows_imports
         COMMAND ${CMAKE_SOURCE_DIR}/tests/windows/check-imports.sh $<TARGET_FILE:api_windows_test>
                 $<TARGET_FILE:tls_schannel_test> $<TARGET_FILE:ws_test>
                 $<TARGET_FILE:trust_ca>)
set_tests_properties(api_windows_imports PROPERTIES LABELS windows)
