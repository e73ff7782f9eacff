#include "quarn_vorare/mediator/grpc/credentials.hpp"

#include <memory>
#include <new>
#include <string>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "quarn_vorare/mediator/grpc/util.hpp"
#include "quarn_vorare/util/errors.hpp"

namespace quarn_vorare::mediator::grpc {
namespace {

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;
using PrivateKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// OpenSSL keeps its failures in a queue of the thread, which gRPC consults
// after its own reads of the same texts on this thread: leave it empty.
struct ClearOpenSslErrors {
  ~ClearOpenSslErrors() { ERR_clear_error(); }
};

Bio memory_bio(std::string_view pem) {
  // The texts come from environment variables, far below INT_MAX.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) throw std::bad_alloc();
  return bio;
}

// The first certificate of a PEM text, read as gRPC reads a certificate chain
// and root certificates: the first block must be a certificate, what follows
// it gRPC takes or leaves itself. The empty passphrase keeps OpenSSL from
// asking for one on the terminal.
Certificate first_certificate(std::string_view pem) {
  const Bio bio = memory_bio(pem);
  return {PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, const_cast<char*>("")), &X509_free};
}

PrivateKey private_key(std::string_view pem) {
  const Bio bio = memory_bio(pem);
  return {PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>("")), &EVP_PKEY_free};
}

[[noreturn]] void refuse(std::string_view what) {
  throw util::ValueError("invalid mediator client certificates: " + std::string(what));
}

}  // namespace

std::string decode_client_certificate(std::string_view variable, std::string_view text_b64) {
  try {
    return decode_b64_secret_to_bytes(text_b64, variable);
  } catch (const util::ValueError& failure) {
    refuse(failure.message());
  }
}

void check_client_credentials(std::string_view cert_chain_pem, std::string_view private_key_pem,
                              std::string_view root_certs_pem) {
  const ClearOpenSslErrors clear;
  const Certificate certificate = first_certificate(cert_chain_pem);
  if (!certificate) refuse("MEDIATOR_CLIENT_CERT holds no PEM certificate");
  const PrivateKey key = private_key(private_key_pem);
  if (!key) refuse("MEDIATOR_CLIENT_KEY holds no PEM private key");
  if (X509_check_private_key(certificate.get(), key.get()) != 1) {
    refuse("MEDIATOR_CLIENT_KEY is not the private key of the certificate in MEDIATOR_CLIENT_CERT");
  }
  if (!first_certificate(root_certs_pem)) refuse("MEDIATOR_CA_CERT holds no PEM certificate");
}

}  // namespace quarn_vorare::mediator::grpc
