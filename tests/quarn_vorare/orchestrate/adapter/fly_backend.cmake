# Tests of the Fly Machines backend and its DNS look-ups.
add_library(local_dnsmasq STATIC local_dnsmasq.cpp)
target_include_directories(local_dnsmasq PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})

qv_test(test_dns_resolver SOURCES test_dns_resolver.cpp LINKS quarn_vorare_dns_resolver local_dnsmasq)
qv_test(test_fly_backend
  SOURCES test_fly_backend.cpp
  LINKS quarn_vorare_fly_backend fake_fly_server local_dnsmasq)
