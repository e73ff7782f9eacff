qv_test(test_cli_tavik_args SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_tavik_args.cpp LINKS quarn_vorare_tavik_args)
