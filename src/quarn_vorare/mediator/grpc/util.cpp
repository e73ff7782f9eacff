/*
 * Turns a base64 secret into its bytes, and fails with a ValueError that carries only the caller's
 * name for it.
 */
#include "quarn_vorare/mediator/grpc/util.hpp"

#include <absl/strings/escaping.h>

#include "quarn_vorare/util/errors.hpp"

namespace quarn_vorare::mediator::grpc {

std::string decode_b64_secret_to_bytes(std::string_view secret_b64, std::string_view name) {
  std::string bytes;
  if (!absl::Base64Unescape(absl::string_view(secret_b64.data(), secret_b64.size()), &bytes)) {
    throw util::ValueError(std::string(name) + " is not base64 text");
  }
  // A text that decodes without error but yields no bytes fails here instead.
  if (bytes.empty()) throw util::ValueError(std::string(name) + " is empty");
  return bytes;
}

}  // namespace quarn_vorare::mediator::grpc
