qv_test(test_tavik_dispatch SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_tavik_dispatch.cpp LINKS quarn_vorare_tavik)
qv_test(test_tavik_program SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_tavik_program.cpp)
add_dependencies(test_tavik_program tavik)
