// The mediator could not reach the meter. Raised by the mediator client in
// place of the gRPC failure that said so.
#pragma once

#include "quarn_vorare/util/errors.hpp"

namespace quarn_vorare::mediator::grpc::exception {

// Deliberately not a util::ConnectionError: callers that catch a database
// connection failure must not take a meter that is out of reach for one.
class VorareConnectionFailure : public util::Error {
 public:
  using util::Error::Error;
  std::string_view kind() const noexcept override { return "VorareConnectionFailure"; }
};

}  // namespace quarn_vorare::mediator::grpc::exception
