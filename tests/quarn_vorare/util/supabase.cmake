qv_test(test_util_supabase
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_supabase.cpp
  LINKS quarn_vorare_supabase qv_database_stack)
