find_package(OpenSSL REQUIRED)
qv_library(quarn_vorare_supabase
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/supabase.cpp
  LINKS quarn_vorare_platform CURL::libcurl OpenSSL::SSL OpenSSL::Crypto fmt::fmt)
