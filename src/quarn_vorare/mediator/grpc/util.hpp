// Decoding of the base64 secrets (PEM certificates and keys) that the
// mediator client takes from its environment variables.
#pragma once

#include <string>
#include <string_view>

namespace quarn_vorare::mediator::grpc {

// The bytes of a base64 text; blanks and line breaks in it are ignored and the
// padding may be left off. Fails with ValueError "<name> is not base64 text"
// or "<name> is empty" when the text is not base64 or decodes to nothing: an
// empty root certificate would otherwise make gRPC trust the system's public
// roots. The messages never show the secret.
std::string decode_b64_secret_to_bytes(std::string_view secret_b64, std::string_view name = "secret");

}  // namespace quarn_vorare::mediator::grpc
