// Certificates for mutual-TLS tests, made with openssl when a test suite asks
// for them; the keys live only in memory and in a temporary folder that is
// removed at once, so no private key is ever kept in the source tree.
#pragma once

#include <string>
#include <string_view>

#include "support/mediator/fake_mediator.hpp"
#include "support/support.hpp"

namespace qv_test {

struct TestCertificates {
  // A CA, a server certificate for `server_name` and a client certificate,
  // both signed by the CA, and a second CA that signed neither.
  explicit TestCertificates(std::string_view server_name);

  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
  std::string client_cert_pem;
  std::string client_key_pem;
  std::string other_ca_pem;

  // The fake mediator's side: this server certificate, clients of this CA.
  MediatorTls server_tls() const { return {server_cert_pem, server_key_pem, ca_pem}; }
};

}  // namespace qv_test
