qv_test(test_jobs_util
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_util.cpp
  LINKS quarn_vorare_jobs_util qv_database_stack)
