qv_test(test_tavik_dispatch SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_tavik_dispatch.cpp LINKS quarn_vorare_tavik)
qv_test(test_tavik_program SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_tavik_program.cpp LINKS qv_fake_mediator)
add_dependencies(test_tavik_program tavik quarn_vorare_api_management)
qv_test(test_tavik_faults SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_tavik_faults.cpp LINKS qv_fake_mediator)
add_dependencies(test_tavik_faults tavik quarn_vorare_api_management)
# CPU figures: run alone, so that other tests do not share the cores.
qv_test(test_tavik_cost SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_tavik_cost.cpp LINKS qv_fake_mediator PROPERTIES RUN_SERIAL TRUE)
add_dependencies(test_tavik_cost tavik quarn_vorare_api_management)
