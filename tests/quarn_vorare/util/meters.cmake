qv_test(test_util_meters
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_meters.cpp
  LINKS quarn_vorare_meters qv_database_stack)
