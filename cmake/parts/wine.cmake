# The Windows program under wine, started from outside as on Linux against the
# stand-in service of the test process. It needs the windows preset's build
# (build/windows: quorvex-sync.exe and its test helpers); its cases skip,
# saying so, when that is missing. The sanitizer builds leave it out (its row
# in cmake/test-systems.cmake): the program under test is the Windows one,
# which they do not instrument.
qv_test(wine_program_test SOURCES tests/linux/wine_program_test.cpp LIBS qv_dev_service PkgConfig::HTTPLIB
        LOCKS port47321 TIMEOUT 300 LABELS wine)
if(TARGET wine_program_test)
  target_compile_definitions(wine_program_test PRIVATE QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                             QV_WINDOWS_BUILD="${CMAKE_SOURCE_DIR}/build/windows")
endif()

# The program's icon next to the clock, under wine on a desktop with a
# taskbar (an Xvfb display of each case's own; label taskbar too). Its cases
# skip where Xvfb is not installed or the Windows build is missing.
if(TARGET qv_dev_service AND NOT QV_SANITIZE)
  qv_test(wine_tray_test SOURCES tests/wine_tray_test.cpp LIBS qv_dev_service PkgConfig::HTTPLIB
          LOCKS port47321 TIMEOUT 300 LABELS "wine;taskbar")
  target_compile_definitions(wine_tray_test PRIVATE QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                             QV_WINDOWS_BUILD="${CMAKE_SOURCE_DIR}/build/windows")
endif()
