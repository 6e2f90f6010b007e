# The Windows build (windows preset): the desktop layer and the local store on
# top of it, cross-built with mingw-w64, GoogleTest built from Debian's sources
# for this target, and the test programs, which ctest runs under wine
# (scripts/wine-run, the toolchain's emulator). The rest of the program is not
# part of this build yet.

set(QV_WIN_DEFINES UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
set(QV_WIN_WARNINGS -Wall -Wextra)
if(QV_WERROR)
  list(APPEND QV_WIN_WARNINGS -Werror)
endif()
# One self-contained .exe each: no libstdc++, libgcc or winpthread DLLs to
# ship or to find at run time.
set(QV_WIN_LINK -static)

add_library(qv_windows_layer STATIC ${QV_PLATFORM_DIR}/desktop.cpp
            ${CMAKE_SOURCE_DIR}/src/platform_cmdline.cpp)
target_include_directories(qv_windows_layer PUBLIC ${QV_INCLUDE_DIRS})
target_compile_definitions(qv_windows_layer PUBLIC ${QV_WIN_DEFINES})
target_compile_options(qv_windows_layer PRIVATE ${QV_WIN_WARNINGS})

# The JSON library is header-only and the same for both targets. Only its own
# folder is put on the include path, through a link in the build tree: the
# host's /usr/include as a whole would mix Linux headers into this build.
find_path(QV_NLOHMANN_INCLUDE nlohmann/json.hpp PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT QV_NLOHMANN_INCLUDE)
  message(FATAL_ERROR "nlohmann/json.hpp not found (package nlohmann-json3-dev)")
endif()
set(QV_WIN_THIRD_PARTY ${CMAKE_BINARY_DIR}/third-party-include)
file(MAKE_DIRECTORY ${QV_WIN_THIRD_PARTY})
file(CREATE_LINK ${QV_NLOHMANN_INCLUDE}/nlohmann ${QV_WIN_THIRD_PARTY}/nlohmann SYMBOLIC)

# The local store: data directory, config.json and state.json, over the
# Windows file-system layer.
add_library(qv_windows_store STATIC ${CMAKE_SOURCE_DIR}/src/config.cpp ${CMAKE_SOURCE_DIR}/src/json.cpp
            ${CMAKE_SOURCE_DIR}/src/errors.cpp ${QV_PLATFORM_DIR}/fs.cpp)
target_include_directories(qv_windows_store SYSTEM PUBLIC ${QV_WIN_THIRD_PARTY})
target_compile_options(qv_windows_store PRIVATE ${QV_WIN_WARNINGS})
target_link_libraries(qv_windows_store PUBLIC qv_windows_layer)

# Prints the arguments it received as both Windows parsers see them; also
# stands in for rundll32, reg and powershell in the layer's tests.
add_executable(argv_child ${CMAKE_SOURCE_DIR}/tests/windows/argv_child.cpp)
target_compile_definitions(argv_child PRIVATE ${QV_WIN_DEFINES})
target_compile_options(argv_child PRIVATE ${QV_WIN_WARNINGS} -municode)
target_link_options(argv_child PRIVATE ${QV_WIN_LINK} -municode)
target_link_libraries(argv_child PRIVATE shell32)

add_executable(platform_windows_test ${CMAKE_SOURCE_DIR}/tests/windows/platform_windows_test.cpp)
target_include_directories(platform_windows_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_options(platform_windows_test PRIVATE ${QV_WIN_WARNINGS})
target_link_options(platform_windows_test PRIVATE ${QV_WIN_LINK})
target_link_libraries(platform_windows_test PRIVATE qv_windows_store qv_windows_layer shell32 advapi32)
# The test finds the child beside itself.
set_target_properties(argv_child platform_windows_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(platform_windows_test argv_child)
# The store's golden files, which the Linux build's store test compares with,
# beside the test program.
foreach(golden config.json state.json)
  configure_file(${CMAKE_SOURCE_DIR}/tests/golden/store/${golden} ${CMAKE_BINARY_DIR}/golden/store/${golden} COPYONLY)
endforeach()

enable_testing()
add_test(NAME platform_windows_test COMMAND platform_windows_test)
set_tests_properties(platform_windows_test PROPERTIES TIMEOUT 300)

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

# qv_test(NAME SOURCES ... [LIBS ...] [TIMEOUT s]): one GoogleTest program
# for Windows, its cases registered with CTest one by one, run under wine.
function(qv_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${QV_WIN_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_options(${name} PRIVATE ${QV_WIN_LINK})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS windows)
endfunction()

qv_test(json_test SOURCES ${CMAKE_SOURCE_DIR}/tests/json_test.cpp LIBS qv_windows_store)
