/*
 * Builds a throwaway set of certificates by running openssl four times in a temporary folder: two
 * self-signed CAs, then a server certificate and a client certificate, both signed by the first
 * CA. The PEM texts are read into the struct's members before the folder is removed at the end of
 * the constructor. The four main certificates and keys are registered as secrets, so the leak
 * checks of support.cpp flag them wherever they appear.
 */
#include "support/mediator/test_certificates.hpp"

#include <stdexcept>
#include <vector>


#include "support/support.hpp"

namespace qv_test {
namespace {

// P-256 keys: quick to make and accepted by gRPC on both sides.
void make_certificate(const TempDir& dir, const std::string& name, const std::vector<std::string>& extra) {
  // -nodes leaves each key unencrypted, so gRPC can load it without a passphrase; -days 2 makes
  // the certificates valid for two days.
  ProgramRun run;
  run.args = {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-days", "2", "-keyout", (dir.path() / (name + ".key")).string(),
              "-out", (dir.path() / (name + ".pem")).string()};
  run.args.insert(run.args.end(), extra.begin(), extra.end());
  run.env = current_env();
  const ChildResult result = run_program(run);
  // A failing openssl run ends the constructor, with openssl's standard error in the message.
  if (result.status != 0) throw std::runtime_error("openssl failed to make " + name + ": " + result.err);
}

}  // namespace

TestCertificates::TestCertificates(std::string_view server_name) {
  const TempDir dir;
  const std::string ca = (dir.path() / "ca.pem").string();
  const std::string ca_key = (dir.path() / "ca.key").string();
  // Extra arguments for a leaf certificate: it is signed with the first CA's files and marked as
  // not being a CA.
  const std::vector<std::string> leaf = {"-CA", ca, "-CAkey", ca_key, "-addext", "basicConstraints=critical,CA:FALSE"};
  const std::string server_cn(server_name);

  // The CA must be made first, because the server and client runs read ca.pem and ca.key.
  make_certificate(dir, "ca", {"-subj", "/CN=qv test CA"});
  make_certificate(dir, "other_ca", {"-subj", "/CN=qv other test CA"});
  auto server = leaf;
  // The name also goes into subjectAltName, since TLS clients match the host against that
  // extension.
  server.insert(server.end(), {"-subj", "/CN=" + server_cn, "-addext", "subjectAltName=DNS:" + server_cn});
  make_certificate(dir, "server", server);
  auto client = leaf;
  client.insert(client.end(), {"-subj", "/CN=qv test client"});
  make_certificate(dir, "client", client);

  ca_pem = read_file(ca);
  server_cert_pem = read_file(dir.path() / "server.pem");
  server_key_pem = read_file(dir.path() / "server.key");
  client_cert_pem = read_file(dir.path() / "client.pem");
  client_key_pem = read_file(dir.path() / "client.key");
  other_ca_pem = read_file(dir.path() / "other_ca.pem");
  // Real credentials of the tests: none may show in any output either.
  for (const auto& [name, pem] : {std::pair{"MEDIATOR_CA_CERT", &ca_pem}, {"MEDIATOR_SERVER_CERT", &server_cert_pem},
                                  {"MEDIATOR_SERVER_KEY", &server_key_pem}, {"MEDIATOR_CLIENT_CERT", &client_cert_pem},
                                  {"MEDIATOR_CLIENT_KEY", &client_key_pem}}) {
    register_secret(name, *pem);
  }
  // A key shown in part is leaked too: its first line of key material.
  for (const auto& [name, pem] : {std::pair{"MEDIATOR_SERVER_KEY", &server_key_pem}, {"MEDIATOR_CLIENT_KEY", &client_key_pem}}) {
    // Skips the PEM's first line, the BEGIN header, and registers the line after it.
    const std::size_t start = pem->find('\n') + 1;
    register_secret(name, pem->substr(start, pem->find('\n', start) - start));
  }
}

}  // namespace qv_test
