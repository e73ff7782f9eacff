/*
 * Builds the exception's what() text from its code and message, and keeps both parts apart for
 * callers.
 */
#include "quarn_vorare/mediator/mediator_client_exception.hpp"

#include <utility>

namespace quarn_vorare::mediator {

namespace {

std::string text_form(const std::string& code_str, const std::string& message) {
  // Example: code "VORARE_EOF" with message "x" gives "VORARE_EOF: x"; an empty code gives "x".
  return code_str.empty() ? message : code_str + ": " + message;
}

}  // namespace

MediatorClientException::MediatorClientException(std::string code_str, std::string message)
    : util::Error(text_form(code_str, message)), code_str_(std::move(code_str)), message_(std::move(message)) {}

}  // namespace quarn_vorare::mediator
