/*
 * Implements the shared footing of the meter API classes. A session creates one mediator client
 * lazily and runs calls on it. Gateway, meter and reply-decoding failures that escape a call
 * become a MediatorClientException with a code such as MEDIATOR_TIMEOUT, nested over the original
 * failure. NamedArguments reads an operation's options and rejects unlisted, missing or wrongly
 * kinded ones with util::TypeError naming the operation.
 */
#include "quarn_vorare/mediator/meter_session.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "quarn_vorare/mediator/grpc/exception/VorareConnectionFailure.hpp"
#include "quarn_vorare/mediator/grpc/exception/VorareEOFError.hpp"
#include "quarn_vorare/mediator/mediator_client_exception.hpp"
#include "quarn_vorare/util/errors.hpp"
#include "quarn_vorare/util/logging.hpp"
#include "tavik_frame_protocol/tavik_message.hpp"

namespace quarn_vorare::mediator {
namespace {

using tavik_frame_protocol::ObjectId;
using tavik_frame_protocol::ObjectIdEnum;

// The codes of failed mediator calls that say more than "failed"; any other
// code is MEDIATOR_FAILURE.
struct CallFailure {
  ::grpc::StatusCode code;
  std::string_view code_str;
  std::string_view what;  // {} the mediator's address, then the deadline in seconds
};
constexpr CallFailure CALL_FAILURES[] = {
    {::grpc::StatusCode::DEADLINE_EXCEEDED, "MEDIATOR_TIMEOUT", "no answer from mediator {} within {} seconds"},
    {::grpc::StatusCode::UNAVAILABLE, "MEDIATOR_UNAVAILABLE", "mediator {} unavailable"},
};
// Its code is never compared: call_failure returns this row only when no table row matches.
constexpr CallFailure OTHER_CALL_FAILURE{::grpc::StatusCode::UNKNOWN, "MEDIATOR_FAILURE", "mediator {} failed"};

// Linear scan of the table; for example, PERMISSION_DENIED matches no row and gets
// MEDIATOR_FAILURE.
const CallFailure& call_failure(::grpc::StatusCode code) {
  for (const CallFailure& row : CALL_FAILURES) {
    if (row.code == code) return row;
  }
  return OTHER_CALL_FAILURE;
}

// Called while a failure is handled, which becomes the new one's cause.
[[noreturn]] void raise(std::string_view code_str, const std::string& what, std::string_view about) {
  // throw_with_nested makes the new exception also carry the one being handled, so a handler can
  // still reach the gRPC or decoding failure through std::rethrow_if_nested.
  std::throw_with_nested(MediatorClientException(std::string(code_str), fmt::format("{} ({})", what, about)));
}

std::string object_name(const ObjectId& object) {
  if (const auto* member = std::get_if<ObjectIdEnum>(&object)) return std::string(member->name());
  // A bare numeric id is shown in hex, so 4660 becomes "0x1234".
  return fmt::format("0x{:x}", std::get<std::int64_t>(object));
}

}  // namespace

MeterSession::MeterSession(std::optional<std::string> mediator_address, std::optional<int> logging_level)
    : mediator_address_(std::move(mediator_address)) {
  if (logging_level) util::set_log_level(static_cast<util::Level>(*logging_level));
}

grpc::VorareMediatorGrpcClient& MeterSession::client() {
  // Built at first use, so the certificate variables are read then, and a half-configured set
  // fails on the first call rather than here.
  if (!client_) client_.emplace(mediator_address_);
  return *client_;
}

util::Value MeterSession::read(const std::string& serial, const ObjectId& object) {
  return guarded(about(serial, object_name(object)),
                 [&](grpc::VorareMediatorGrpcClient& client) { return client.read_element(serial, object); });
}

void MeterSession::write(const std::string& serial, const ObjectId& object, std::string_view payload) {
  guarded(about(serial, object_name(object)),
          [&](grpc::VorareMediatorGrpcClient& client) { client.write_element(serial, object, payload); });
}

std::string MeterSession::about(std::string_view serial, std::string_view what) {
  return fmt::format("meter {}, object {}", serial, what);
}

void MeterSession::rethrow_as_mediator_failure(std::string_view about) const {
  try {
    // Rethrows the exception in flight so that its type can be matched, which is valid only inside
    // a catch handler, as in guarded(). Types that match no clause leave unchanged.
    throw;
  } catch (const grpc::exception::VorareConnectionFailure&) {
    // client_ is set here, because these failures come from calls made after client() returned.
    raise("VORARE_CONNECTION_FAILURE",
          fmt::format("mediator {} could not connect to the meter", client_->mediator_address), about);
  } catch (const grpc::exception::VorareEOFError&) {
    raise("VORARE_EOF", "the meter ended the connection", about);
  } catch (const grpc::RpcError& error) {
    const CallFailure& failure = call_failure(error.code());
    // The inner format fills the row's text with the address and the deadline. fmt ignores the
    // deadline for rows that have only one placeholder.
    raise(
        failure.code_str,
        fmt::format("{}: {}", fmt::format(fmt::runtime(failure.what), client_->mediator_address, grpc::TIMEOUT_SECONDS),
                    error.what()),
        about);
  } catch (const tavik_frame_protocol::FrameError& error) {
    raise("MALFORMED_REPLY", fmt::format("malformed reply: {}", error.what()), about);
  } catch (const util::EOFError& error) {
    // A reply too short to decode is reported under the same code as a malformed one.
    raise("MALFORMED_REPLY", fmt::format("short reply: {}", error.what()), about);
  }
}

std::optional<std::string> NamedArguments::optional_text(std::string_view name) const {
  // A null entry gives nullopt; any other entry goes through text() and its kind check.
  if (kwargs_.get(name).is_null()) return std::nullopt;
  return text(name);
}

std::optional<util::DateTime> NamedArguments::optional_datetime(std::string_view name) const {
  if (kwargs_.get(name).is_null()) return std::nullopt;
  return datetime(name);
}

void NamedArguments::expect_only(std::string_view names) const {
  for (const auto& [key, value] : kwargs_) {
    bool listed = false;
    // Walks the blank-separated list for each key. Example: for names "a b" and key "b", the first
    // segment is "a", then start is 2 and end clamps to 3, giving "b".
    for (std::size_t start = 0; start <= names.size() && !listed;) {
      const std::size_t end = std::min(names.find(' ', start), names.size());
      listed = names.substr(start, end - start) == key;
      start = end + 1;
    }
    if (!listed) throw util::TypeError(fmt::format("{}() got an unexpected keyword argument '{}'", operation_, key));
  }
}

const util::Value& NamedArguments::take(std::string_view name, util::Value::Kind kind) const {
  // Presence is checked before at(), so a missing name raises this TypeError before at() is ever
  // called.
  if (!kwargs_.contains(name)) {
    throw util::TypeError(fmt::format("{}() missing required keyword argument: '{}'", operation_, name));
  }
  const util::Value& value = kwargs_.at(name);
  if (value.kind() != kind) {
    // The message shows the offending value's text, not the kind that was expected.
    throw util::TypeError(fmt::format("{}() argument '{}' has the wrong kind: {}", operation_, name, value.text()));
  }
  return value;
}

}  // namespace quarn_vorare::mediator
