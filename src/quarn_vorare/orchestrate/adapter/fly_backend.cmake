# The Fly Machines backend and its DNS look-ups.
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
qv_library(quarn_vorare_dns_resolver SOURCES dns_resolver.cpp LINKS quarn_vorare_platform PkgConfig::CARES)
