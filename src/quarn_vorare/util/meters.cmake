qv_library(quarn_vorare_meters
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/meters.cpp
  LINKS quarn_vorare_supabase quarn_vorare_platform)
