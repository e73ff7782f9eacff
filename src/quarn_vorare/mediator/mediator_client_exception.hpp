// The failure through which the meter API reports a failure of the mediator or
// of the meter. The sync pollers turn it into the meter's unhealthy mark; the
// operator tool prints it.
#pragma once

#include <string>
#include <string_view>

#include "quarn_vorare/util/errors.hpp"

namespace quarn_vorare::mediator {

class MediatorClientException : public util::Error {
 public:
  MediatorClientException(std::string code_str, std::string message);

  std::string_view kind() const noexcept override { return "MediatorClientException"; }
  // An error code such as "VORARE_CONNECTION_FAILURE".
  const std::string& code_str() const noexcept { return code_str_; }
  // The description, unchanged (what the unhealthy mark stores).
  const std::string& message() const noexcept { return message_; }
  // The text form, also what(): "<code_str>: <message>", or the message alone
  // when there is no code.
  std::string text() const { return what(); }

 private:
  std::string code_str_;
  std::string message_;
};

}  // namespace quarn_vorare::mediator
