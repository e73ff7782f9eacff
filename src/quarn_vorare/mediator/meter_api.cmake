# The meter API: the two API classes, each its own library that the operator
# tool loads only when it builds its facade, on a shared session library.
qv_library(quarn_vorare_meter_session
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/meter_session.cpp
  LINKS quarn_vorare_client quarn_vorare_mediator_client_exception tavik_frame_protocol quarn_vorare_platform fmt::fmt)
qv_library(quarn_vorare_api_prepay
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/api_prepay.cpp
  LINKS quarn_vorare_meter_session)
qv_library(quarn_vorare_api_management
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/api_management.cpp
  LINKS quarn_vorare_api_prepay quarn_vorare_meter_session quarn_vorare_validation)
