# The Windows program, build/windows/quorvex-sync.exe, and the pieces of its
# program-level tests that are Windows programs. The tests themselves are a
# Linux program (tests/wine_program_test.cpp, cmake/parts/wine.cmake) that
# starts the .exe under wine against the stand-in service, as a user's
# log-on starts it; this build's ctest runs the release preset's copy of it.

# Holds a file open as an office program does.
add_executable(hold_open ${CMAKE_SOURCE_DIR}/tests/windows/hold_open.cpp)
target_compile_definitions(hold_open PRIVATE ${QV_WIN_DEFINES})
target_compile_options(hold_open PRIVATE ${QV_WIN_WARNINGS} -municode)
target_link_options(hold_open PRIVATE ${QV_WIN_LINK} -municode)
set_target_properties(hold_open PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# The program-level cases, from the Linux build (cmake --build --preset
# release builds them). Label "wine": scripts/test runs them in the release
# preset's ctest, so its Windows step leaves them out.
set(QV_WINE_PROGRAM_TEST ${CMAKE_SOURCE_DIR}/build/release/wine_program_test)
add_test(NAME wine_program_test
         COMMAND sh -c "if [ ! -x \"$0\" ]; then echo \"$0 is missing: build the release preset first (cmake --preset release && cmake --build --preset release)\"; exit 1; fi; exec \"$0\""
                 ${QV_WINE_PROGRAM_TEST})
set_tests_properties(wine_program_test PROPERTIES LABELS "windows;wine" TIMEOUT 900 RESOURCE_LOCK port47321)
