# The Windows program, build/windows/quorvex-sync.exe, and the pieces of its
# program-level tests that are Windows programs. The tests themselves are a
# Linux program (tests/linux/wine_program_test.cpp, cmake/parts/wine.cmake) that
# starts the .exe under wine against the stand-in service, as a user's
# log-on starts it; this build's ctest runs the release preset's copy of it.

# The whole program: main, every portable module (the one list of
# cmake/sources.cmake) and the Windows layer, with the page template compiled
# in. The libraries are header-only here, each through a folder of its own
# (QV_WIN_THIRD_PARTY: JSON, logging, the page's templates), zlib is the
# service client's (cmake/windows-api.cmake), and the page server is the
# single header of Debian's cpp-httplib (scripts/fetch-httplib), built
# without TLS or compression: it serves plain HTTP on loopback.
enable_language(RC)
if(NOT EXISTS ${QV_HTTPLIB_SINGLE}/httplib.h)
  message(FATAL_ERROR "${QV_HTTPLIB_SINGLE}/httplib.h is missing: run scripts/setup (scripts/fetch-httplib)")
endif()

set(QV_PAGE_CPP ${CMAKE_BINARY_DIR}/generated/page_template.cpp)
add_custom_command(
  OUTPUT ${QV_PAGE_CPP}
  COMMAND ${CMAKE_COMMAND} -DASSET=${CMAKE_SOURCE_DIR}/assets/page.html -DOUT=${QV_PAGE_CPP}
          -DSYMBOL=kPageTemplate -P ${CMAKE_SOURCE_DIR}/cmake/parts/ui.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/assets/page.html ${CMAKE_SOURCE_DIR}/cmake/parts/ui.cmake
  COMMENT "Embedding the page template"
  VERBATIM)

add_executable(quorvex-sync WIN32 ${CMAKE_SOURCE_DIR}/src/main.cpp ${QV_PORTABLE_SOURCES}
               ${QV_PLATFORM_SOURCES} ${QV_PAGE_CPP} ${QV_PLATFORM_DIR}/quorvex-sync.rc)
target_include_directories(quorvex-sync PRIVATE ${QV_INCLUDE_DIRS})
target_include_directories(quorvex-sync SYSTEM PRIVATE ${QV_WIN_THIRD_PARTY} ${QV_HTTPLIB_SINGLE}
                           ${QV_MINGW_ZLIB_INCLUDE})
# The resource script finds the icon in assets/ and the manifest beside it.
set_property(SOURCE ${QV_PLATFORM_DIR}/quorvex-sync.rc APPEND PROPERTY INCLUDE_DIRECTORIES
             ${CMAKE_SOURCE_DIR}/assets ${QV_PLATFORM_DIR})
set_property(SOURCE ${QV_PLATFORM_DIR}/quorvex-sync.rc APPEND PROPERTY OBJECT_DEPENDS
             ${CMAKE_SOURCE_DIR}/assets/quorvex-sync.ico ${QV_PLATFORM_DIR}/quorvex-sync.exe.manifest)
# localtime_r and gmtime_r from mingw-w64's time.h; Windows keeps the backlog
# of a socket's first listen call, so the page server listens with SOMAXCONN.
target_compile_definitions(quorvex-sync PRIVATE ${QV_WIN_DEFINES} SPDLOG_HEADER_ONLY FMT_HEADER_ONLY
                           _POSIX_THREAD_SAFE_FUNCTIONS=200112L CPPHTTPLIB_LISTEN_BACKLOG=SOMAXCONN)
target_compile_options(quorvex-sync PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${QV_WIN_WARNINGS}>)
# -mwindows (WIN32 above): the GUI subsystem, so that no console window ever
# opens. -static: no runtime DLL beside the .exe. A release build is stripped:
# the static runtime's debug sections would double its size.
target_link_options(quorvex-sync PRIVATE ${QV_WIN_LINK} $<$<CONFIG:Release>:-s>)
target_link_libraries(quorvex-sync PRIVATE ${QV_MINGW_ZLIB} winhttp ws2_32 bcrypt secur32 crypt32
                      shell32 advapi32 user32)
set_target_properties(quorvex-sync PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# Only DLLs that every Windows has.
add_test(NAME quorvex_sync_imports
         COMMAND ${CMAKE_SOURCE_DIR}/tests/windows/check-imports.sh $<TARGET_FILE:quorvex-sync>)
set_tests_properties(quorvex_sync_imports PROPERTIES LABELS windows)

# Holds a file open as an office program does.
add_executable(hold_open ${CMAKE_SOURCE_DIR}/tests/windows/hold_open.cpp)
target_compile_definitions(hold_open PRIVATE ${QV_WIN_DEFINES})
target_compile_options(hold_open PRIVATE ${QV_WIN_WARNINGS} -municode)
target_link_options(hold_open PRIVATE ${QV_WIN_LINK} -municode)
set_target_properties(hold_open PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# Plays the shell's and the menu's part towards the program's icon (the
# taskbar test, tests/wine_tray_test.cpp).
add_executable(tray_shell ${CMAKE_SOURCE_DIR}/tests/windows/tray_shell.cpp)
target_include_directories(tray_shell PRIVATE ${QV_PLATFORM_DIR})
target_compile_definitions(tray_shell PRIVATE ${QV_WIN_DEFINES})
target_compile_options(tray_shell PRIVATE ${QV_WIN_WARNINGS} -municode)
target_link_options(tray_shell PRIVATE ${QV_WIN_LINK} -municode)
target_link_libraries(tray_shell PRIVATE shell32 user32)
set_target_properties(tray_shell PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# The program-level cases, from the Linux build (cmake --build --preset
# release builds them). Label "wine": scripts/test runs them in the release
# preset's ctest, so its Windows step leaves them out.
set(QV_WINE_PROGRAM_TEST ${CMAKE_SOURCE_DIR}/build/release/wine_program_test)
add_test(NAME wine_program_test
         COMMAND sh -c "if [ ! -x \"$0\" ]; then echo \"$0 is missing: build the release preset first (cmake --preset release && cmake --build --preset release)\"; exit 1; fi; exec \"$0\""
                 ${QV_WINE_PROGRAM_TEST})
set_tests_properties(wine_program_test PROPERTIES LABELS "windows;wine" TIMEOUT 900 RESOURCE_LOCK port47321)
