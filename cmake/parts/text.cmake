# The shared text helpers: UTF-8, white space, URLs and their escapes.
qv_test(text_test SOURCES tests/text_test.cpp)
qv_test(url_test SOURCES tests/url_test.cpp)
