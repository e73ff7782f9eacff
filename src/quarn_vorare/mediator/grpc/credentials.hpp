// The check of the mediator client's certificate texts before they become
// channel credentials. gRPC takes any bytes for them and only finds them bad
// when it connects, and then fails every call as an unreachable mediator,
// its own reason ("Invalid private key") going to its own log alone.
#pragma once

#include <string>
#include <string_view>

namespace quarn_vorare::mediator::grpc {

// The PEM text of one of the three variables, decoded from its base64 text
// by decode_b64_secret_to_bytes. Fails like check_client_credentials, naming
// the variable, when the text is not base64 or decodes to nothing.
std::string decode_client_certificate(std::string_view variable, std::string_view text_b64);

// Fails with util::ValueError naming the variable whose text is wrong when the
// certificate chain (MEDIATOR_CLIENT_CERT) or the roots (MEDIATOR_CA_CERT) are
// not PEM certificates, the key (MEDIATOR_CLIENT_KEY) is not a PEM private
// key, or the key is not the one of the chain's first certificate. The
// messages never show any of the texts.
void check_client_credentials(std::string_view cert_chain_pem, std::string_view private_key_pem,
                              std::string_view root_certs_pem);

}  // namespace quarn_vorare::mediator::grpc
