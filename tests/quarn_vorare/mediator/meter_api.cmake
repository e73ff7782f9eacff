qv_test(test_meter_api
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_meter_api.cpp
  LINKS quarn_vorare_api_management qv_fake_mediator ${CMAKE_DL_LIBS})
