# The command-line quoting and output trimming of the Windows layer
# (src/platform/internal/cmdline.h), which is portable code and is tested on
# every build. The layer itself is cross-built by the windows preset
# (cmake/windows.cmake).
qv_test(cmdline_test SOURCES tests/cmdline_test.cpp)
