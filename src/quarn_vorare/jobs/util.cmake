qv_library(quarn_vorare_jobs_util
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/util.cpp
  LINKS quarn_vorare_supabase quarn_vorare_mediator_client_exception quarn_vorare_platform)
