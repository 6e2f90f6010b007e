# The shared text helpers: UTF-8 and white space.
qv_test(text_test SOURCES tests/text_test.cpp)
