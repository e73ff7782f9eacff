qv_test(test_mediator_client_exception
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_mediator_client_exception.cpp
  LINKS quarn_vorare_mediator_client_exception)
