# Local store, JSON module and file-system layer.
qv_test(json_test SOURCES tests/json_test.cpp)
qv_test(fs_test SOURCES tests/fs_test.cpp)
qv_test(fs_durability_test SOURCES tests/fs_durability_test.cpp LIBS ${CMAKE_DL_LIBS})
