qv_test(test_tavik_dispatch SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_tavik_dispatch.cpp LINKS quarn_vorare_tavik)
