#include "quarn_vorare/mediator/grpc/util.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "quarn_vorare/util/errors.hpp"

namespace quarn_vorare::mediator::grpc {
namespace {

TEST(DecodeB64Secret, DecodesBase64WithLineBreaksAndWithoutPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"LS0tLS1CRUdJTg==", "-----BEGIN"},
      {"LS0tLS1C\nRUdJTg==\n", "-----BEGIN"},
      {"LS0tLS1CRUdJTg", "-----BEGIN"},
      {"AP8=", std::string("\x00\xff", 2)},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(decode_b64_secret_to_bytes(text), bytes) << text;
}

// An empty root certificate would make gRPC fall back to the public roots.
TEST(DecodeB64Secret, RefusesEmptyOrMalformedTextWithoutShowingIt) {
  struct Case {
    std::string text;
    std::optional<std::string> name;  // of the secret, when one is given
    std::string message;
  };
  const Case cases[] = {
      {"", std::nullopt, "secret is empty"},
      {" \n", std::nullopt, "secret is empty"},
      {"c2VjcmV0*", std::nullopt, "secret is not base64 text"},
      {"c2VjcmV0c2VjcmV0=c2VjcmV0", std::nullopt, "secret is not base64 text"},
      {"-----BEGIN PRIVATE KEY-----", "MEDIATOR_CLIENT_KEY", "MEDIATOR_CLIENT_KEY is not base64 text"},
      {"", "MEDIATOR_CA_CERT", "MEDIATOR_CA_CERT is empty"},
  };
  for (const auto& [text, name, message] : cases) {
    try {
      if (name) decode_b64_secret_to_bytes(text, *name);
      else decode_b64_secret_to_bytes(text);
      ADD_FAILURE() << "accepted [" << text << "]";
    } catch (const util::ValueError& error) {
      EXPECT_EQ(error.message(), message);
    }
  }
}

}  // namespace
}  // namespace quarn_vorare::mediator::grpc
