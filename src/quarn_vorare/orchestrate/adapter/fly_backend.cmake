# The Fly Machines backend and its DNS look-ups.
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
qv_library(quarn_vorare_dns_resolver SOURCES dns_resolver.cpp LINKS quarn_vorare_platform PkgConfig::CARES)
qv_library(quarn_vorare_fly_backend
  SOURCES fly_backend.cpp
  LINKS quarn_vorare_backend_base quarn_vorare_dns_resolver quarn_fly_machines_api)
