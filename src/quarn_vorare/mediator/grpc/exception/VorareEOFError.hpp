// The meter ended the connection before it answered. Raised by the mediator
// client in place of the gRPC failure that said so.
#pragma once

#include "quarn_vorare/util/errors.hpp"

namespace quarn_vorare::mediator::grpc::exception {

// Not a util::EOFError, which means that a local stream ran out: here the
// meter hung up.
class VorareEOFError : public util::Error {
 public:
  using util::Error::Error;
  std::string_view kind() const noexcept override { return "VorareEOFError"; }
};

}  // namespace quarn_vorare::mediator::grpc::exception
