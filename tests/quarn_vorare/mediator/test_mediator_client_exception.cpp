#include <gtest/gtest.h>

#include "quarn_vorare/mediator/mediator_client_exception.hpp"
#include "quarn_vorare/util/errors.hpp"

namespace {

using quarn_vorare::mediator::MediatorClientException;

TEST(MediatorClientException, CarriesCodeAndMessageUnchangedAndATextForm) {
  struct Case {
    const char* code_str;
    const char* message;
    const char* text;
  };
  const Case cases[] = {
      {"VORARE_CONNECTION_FAILURE", "meter=VRM1", "VORARE_CONNECTION_FAILURE: meter=VRM1"},
      {"VORARE_EOF", "", "VORARE_EOF: "},
      {"", "no code", "no code"},
  };
  for (const auto& c : cases) {
    const MediatorClientException error(c.code_str, c.message);
    EXPECT_EQ(error.code_str(), c.code_str);
    EXPECT_EQ(error.message(), c.message);
    EXPECT_EQ(error.text(), c.text);
    EXPECT_STREQ(error.what(), c.text);
    EXPECT_EQ(quarn_vorare::util::error_line(error), std::string("MediatorClientException: ") + c.text);
  }
}

TEST(MediatorClientException, IsToldApartFromOtherFailures) {
  auto raise = [] { throw MediatorClientException("VORARE_CONNECTION_FAILURE", "meter=VRM1"); };
  EXPECT_THROW(raise(), MediatorClientException);
  try {
    throw quarn_vorare::util::ValueError("x");
  } catch (const MediatorClientException&) {
    FAIL() << "a value error caught as a mediator failure";
  } catch (const quarn_vorare::util::Error&) {
  }
}

}  // namespace
