#include "quarn_vorare/mediator/grpc/util.hpp"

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
  const std::pair<std::string, std::string> cases[] = {
      {"", "secret is empty"},
      {" \n", "secret is empty"},
      {"c2VjcmV0*", "secret is not valid base64 text"},
      {"c2VjcmV0c2VjcmV0=c2VjcmV0", "secret is not valid base64 text"},
  };
  for (const auto& [text, message] : cases) {
    try {
      decode_b64_secret_to_bytes(text);
      ADD_FAILURE() << "accepted [" << text << "]";
    } catch (const util::ValueError& error) {
      EXPECT_EQ(error.message(), message);
    }
  }
}

}  // namespace
}  // namespace quarn_vorare::mediator::grpc
