# The Windows build (windows preset): the Windows layer and the portable
# modules over it, cross-built with mingw-w64, GoogleTest built from Debian's
# sources for this target, and the test programs, which ctest runs under wine
# (scripts/wine-run, the toolchain's emulator); last, the program itself,
# quorvex-sync.exe (cmake/windows-program.cmake). Which test programs run
# here, and why the others do not, is cmake/test-systems.cmake.

set(QV_WIN_DEFINES UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
set(QV_WIN_WARNINGS -Wall -Wextra)
if(QV_WERROR)
  list(APPEND QV_WIN_WARNINGS -Werror)
endif()
# One self-contained .exe each: no libstdc++, libgcc or winpthread DLLs to
# ship or to find at run time.
set(QV_WIN_LINK -static)

# The header-only libraries that are the same for both targets. Only their
# own folders are put on the include path, through links in the build tree:
# the host's /usr/include as a whole would mix Linux headers into this build.
set(QV_WIN_THIRD_PARTY ${CMAKE_BINARY_DIR}/third-party-include)
file(MAKE_DIRECTORY ${QV_WIN_THIRD_PARTY})
foreach(lib nlohmann spdlog fmt kainjow)
  find_path(QV_${lib}_INCLUDE ${lib} PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT QV_${lib}_INCLUDE)
    message(FATAL_ERROR "/usr/include/${lib} not found (packages nlohmann-json3-dev, libspdlog-dev, libfmt-dev, "
                        "libkainjow-mustache-dev)")
  endif()
  file(CREATE_LINK ${QV_${lib}_INCLUDE}/${lib} ${QV_WIN_THIRD_PARTY}/${lib} SYMBOLIC)
endforeach()

# The lowest layer of portable modules (cmake/sources.cmake) over the Windows
# layer (desktop, stop requests, file system, folder walk). The network layer
# is qv_windows_net on top of it (below), the service client with content
# types qv_windows_api (cmake/windows-api.cmake), the page server
# qv_windows_page_server. Debian's spdlog is set up for a compiled fmt: both
# are used header-only here.
set(QV_WIN_SOURCES ${QV_PLATFORM_SOURCES})
list(FILTER QV_WIN_SOURCES EXCLUDE REGEX "/(content_types|http_winhttp|proxy_system|socket|tls)\\.cpp$")
qv_module_sources(QV_WIN_BASE_SOURCES ${QV_MODULES_BASE})
add_library(qv_windows_core STATIC ${QV_WIN_SOURCES} ${QV_WIN_BASE_SOURCES})
target_include_directories(qv_windows_core PUBLIC ${QV_INCLUDE_DIRS})
target_include_directories(qv_windows_core SYSTEM PUBLIC ${QV_WIN_THIRD_PARTY})
target_compile_definitions(qv_windows_core PUBLIC ${QV_WIN_DEFINES} SPDLOG_HEADER_ONLY FMT_HEADER_ONLY)
target_compile_options(qv_windows_core PRIVATE ${QV_WIN_WARNINGS})
target_link_libraries(qv_windows_core PUBLIC shell32 advapi32 user32)
# The name the service client's file links by.
add_library(qv_windows_store ALIAS qv_windows_core)

enable_testing()

# GoogleTest from Debian's own sources (package googletest), built with the
# cross-compiler; Debian's libgtest-dev is for Linux only.
set(QV_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources")
if(NOT EXISTS ${QV_GTEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${QV_GTEST_SOURCE} (package googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${QV_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
include(GoogleTest)

# qv_test(NAME SOURCES ... [LIBS ...] [LOCKS ...] [LABELS ...] [TIMEOUT s]),
# the Linux build's signature: one GoogleTest program over qv_windows_core,
# its cases registered with CTest one by one and run under wine. Test
# programs sit in the build's top folder, beside the programs they start.
# Nothing is made when the program's row in cmake/test-systems.cmake leaves
# Windows out.
function(qv_test name)
  qv_suite_here(${name} here)
  if(NOT here)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LOCKS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${QV_WIN_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_options(${name} PRIVATE ${QV_WIN_LINK})
  target_link_libraries(${name} PRIVATE ${T_LIBS} qv_windows_core GTest::gtest GTest::gmock
                        GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${T_TIMEOUT} LABELS "windows;${T_LABELS}")
  if(T_LOCKS)
    list(APPEND props RESOURCE_LOCK "${T_LOCKS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES ${props})
endfunction()

# Prints the arguments it received as both Windows parsers see them; also
# stands in for rundll32, reg and powershell in the layer's tests.
add_executable(argv_child ${CMAKE_SOURCE_DIR}/tests/windows/argv_child.cpp)
target_compile_definitions(argv_child PRIVATE ${QV_WIN_DEFINES})
target_compile_options(argv_child PRIVATE ${QV_WIN_WARNINGS} -municode)
target_link_options(argv_child PRIVATE ${QV_WIN_LINK} -municode)
target_link_libraries(argv_child PRIVATE shell32)
set_target_properties(argv_child PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# The desktop layer and the store over the Windows file layer; the test finds
# argv_child beside itself.
qv_test(platform_windows_test SOURCES tests/windows/platform_windows_test.cpp LIBS qv_windows_api ws2_32)
add_dependencies(platform_windows_test argv_child)
# The requests to end the program: the hidden session window and its messages.
qv_test(stop_windows_test SOURCES tests/windows/stop_windows_test.cpp)

# The portable suites, the same sources as on Linux.
qv_test(json_test SOURCES tests/json_test.cpp)
qv_test(errors_test SOURCES tests/errors_test.cpp)
qv_test(text_test SOURCES tests/text_test.cpp)
# The store's golden files, which the Linux build's store test compares with,
# beside the test programs.
foreach(golden config.json state.json latin1/config.json latin1/state.json)
  configure_file(${CMAKE_SOURCE_DIR}/tests/golden/store/${golden} ${CMAKE_BINARY_DIR}/golden/store/${golden} COPYONLY)
endforeach()
qv_test(config_test SOURCES tests/config_test.cpp)
target_compile_definitions(config_test PRIVATE QV_STORE_GOLDEN_DIR="golden/store")
qv_test(fs_test SOURCES tests/fs_test.cpp)
qv_test(path_test SOURCES tests/path_test.cpp)
qv_test(file_table_test SOURCES tests/file_table_test.cpp)
qv_test(scan_test SOURCES tests/scan_test.cpp LABELS scan)
qv_test(cmdline_test SOURCES tests/cmdline_test.cpp)
qv_test(log_test SOURCES tests/log_test.cpp)
# The folder watch's rules, and the Windows watch over a scripted source and
# on a folder under wine.
qv_test(watch_test SOURCES tests/watch_test.cpp LABELS watch)
qv_test(watch_windows_test SOURCES tests/windows/watch_windows_test.cpp LABELS watch)

# The network layer and the WebSocket client on Winsock 2, with the platform's
# sockets and TLS engine.
qv_module_sources(QV_WIN_NET_SOURCES ${QV_MODULES_NET})
add_library(qv_windows_net STATIC ${QV_WIN_NET_SOURCES} ${QV_PLATFORM_DIR}/socket.cpp ${QV_PLATFORM_DIR}/tls.cpp
            ${QV_PLATFORM_DIR}/proxy_system.cpp)
target_compile_options(qv_windows_net PRIVATE ${QV_WIN_WARNINGS})
target_link_libraries(qv_windows_net PUBLIC qv_windows_core ws2_32 bcrypt secur32 crypt32 winhttp)
qv_test(net_parse_test SOURCES tests/net_parse_test.cpp LIBS qv_windows_net)
# The connections and the WebSocket client against the raw loopback peer, the
# same sources as on Linux.
qv_test(net_test SOURCES tests/net_test.cpp LIBS qv_windows_net)
qv_test(ws_test SOURCES tests/ws_test.cpp LIBS qv_windows_net)

# TLS on Schannel and the live line over it, against Linux peers: its cases
# are registered in cmake/windows-api.cmake, with the fixture that starts the
# peers and trusts the test CA (trust_ca puts it into the prefix's ROOT store).
add_executable(tls_schannel_test ${CMAKE_SOURCE_DIR}/tests/windows/tls_schannel_test.cpp)
target_compile_options(tls_schannel_test PRIVATE ${QV_WIN_WARNINGS})
target_include_directories(tls_schannel_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_options(tls_schannel_test PRIVATE ${QV_WIN_LINK})
target_link_libraries(tls_schannel_test PRIVATE qv_windows_net GTest::gtest GTest::gtest_main)
# Puts a test CA into the prefix's ROOT store, as a company's IT would deploy
# a root; the TLS tests of the live line and of the service client use it.
add_executable(trust_ca ${CMAKE_SOURCE_DIR}/tests/windows/trust_ca.cpp)
target_include_directories(trust_ca PRIVATE ${QV_INCLUDE_DIRS})
target_compile_definitions(trust_ca PRIVATE ${QV_WIN_DEFINES})
target_compile_options(trust_ca PRIVATE ${QV_WIN_WARNINGS})
target_link_options(trust_ca PRIVATE ${QV_WIN_LINK})
target_link_libraries(trust_ca PRIVATE crypt32)
set_target_properties(tls_schannel_test trust_ca PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# The page server's connection loop on the platform's sockets, compiled with
# the single header of cpp-httplib (scripts/fetch-httplib). Windows keeps the
# backlog of a socket's first listen call, so the library itself listens with
# SOMAXCONN here (on POSIX ClaimPagePort raises it afterwards).
set(QV_HTTPLIB_SINGLE ${CMAKE_SOURCE_DIR}/build/third-party/cpp-httplib)
if(EXISTS ${QV_HTTPLIB_SINGLE}/httplib.h)
  qv_module_sources(QV_WIN_PAGE_SOURCES ${QV_MODULES_PAGE})
  add_library(qv_windows_page_server OBJECT ${QV_WIN_PAGE_SOURCES})
  target_compile_definitions(qv_windows_page_server PUBLIC CPPHTTPLIB_LISTEN_BACKLOG=SOMAXCONN)
  target_compile_options(qv_windows_page_server PRIVATE ${QV_WIN_WARNINGS})
  target_include_directories(qv_windows_page_server SYSTEM PUBLIC ${QV_HTTPLIB_SINGLE})
  target_link_libraries(qv_windows_page_server PUBLIC qv_windows_net)
  qv_test(page_server_test SOURCES tests/windows/page_server_test.cpp LIBS qv_windows_page_server)
  target_include_directories(page_server_test PRIVATE ${QV_PLATFORM_DIR})
endif()

# The service client over WinHTTP and its tests, kept in a file of their own;
# then the suites of its modules.
include(cmake/windows-api.cmake OPTIONAL)
qv_test(proxy_test SOURCES tests/proxy_test.cpp LIBS qv_windows_net)
qv_test(url_test SOURCES tests/url_test.cpp LIBS qv_windows_net)

# The notification-area icon: its window's messages under wine, and its
# decisions over the sync engine's status record (the same suite as on Linux).
qv_test(tray_windows_test SOURCES tests/windows/tray_windows_test.cpp)
target_include_directories(tray_windows_test PRIVATE ${QV_PLATFORM_DIR})
if(TARGET qv_windows_api)
  qv_module_sources(QV_SYNC_SOURCES syncer live tray_state)
  add_library(qv_windows_sync STATIC ${QV_SYNC_SOURCES})
  target_compile_options(qv_windows_sync PRIVATE ${QV_WIN_WARNINGS})
  target_link_libraries(qv_windows_sync PUBLIC qv_windows_api)
  qv_test(tray_state_test SOURCES tests/tray_state_test.cpp LIBS qv_windows_sync)
endif()

# The program itself, quorvex-sync.exe, and what its tests under wine need.
include(cmake/windows-program.cmake)

qv_suites_check()
