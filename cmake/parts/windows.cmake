# The command-line quoting and output trimming of the Windows layer, which is
# portable code and is tested on every build. The layer itself is cross-built
# by the windows preset (cmake/windows-layer.cmake).
qv_test(platform_cmdline_test SOURCES tests/platform_cmdline_test.cpp)
