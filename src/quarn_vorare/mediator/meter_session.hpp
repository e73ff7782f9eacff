// What the two meter API classes stand on: one mediator client that both
// share, the turning of every mediator, meter and reply failure into a
// MediatorClientException, and the table form of their operations with the
// reading of the operator's named arguments.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "quarn_vorare/mediator/grpc/client.hpp"
#include "quarn_vorare/util/datetime.hpp"
#include "quarn_vorare/util/decimal.hpp"
#include "quarn_vorare/util/value.hpp"
#include "tavik_frame_protocol/object_id_enum.hpp"

namespace quarn_vorare::mediator {

// The mediator client of one API object, or of the two bases of one facade.
class MeterSession {
 public:
  // `logging_level`, when given, becomes the threshold of the structured
  // loggers, so that an operator's debug level shows the client's lines. The
  // client is made at the first call, so an API object that is never asked
  // (a poller test's stand-in) touches neither the environment nor the
  // mediator.
  MeterSession(std::optional<std::string> mediator_address, std::optional<int> logging_level);

  // Runs `call` on the client. A failure of the mediator, of the meter or of
  // decoding the meter's reply leaves as a MediatorClientException whose
  // message ends with `about` in brackets (what was asked, as made by
  // about()); any other failure, such as a setting fault, leaves unchanged.
  template <class Call>
  auto guarded(std::string_view about, Call&& call) {
    try {
      return call(client());
    } catch (...) {
      rethrow_as_mediator_failure(about);
    }
  }
  // "meter <serial>, object <what>"
  static std::string about(std::string_view serial, std::string_view what);

  util::Value read(const std::string& serial, const tavik_frame_protocol::ObjectId& object);
  void write(const std::string& serial, const tavik_frame_protocol::ObjectId& object, std::string_view payload);

 private:
  grpc::VorareMediatorGrpcClient& client();
  [[noreturn]] void rethrow_as_mediator_failure(std::string_view about) const;

  std::optional<std::string> mediator_address_;
  std::optional<grpc::VorareMediatorGrpcClient> client_;
};

// Reads an operation's named arguments. A missing argument, or one of
// another kind, fails with util::TypeError naming the operation.
class NamedArguments {
 public:
  NamedArguments(std::string_view operation, const util::ValueMap& kwargs) : operation_(operation), kwargs_(kwargs) {}

  const std::string& text(std::string_view name) const { return take(name, util::Value::Kind::Text).as_text(); }
  std::optional<std::string> optional_text(std::string_view name) const;
  bool flag(std::string_view name) const { return take(name, util::Value::Kind::Flag).as_flag(); }
  std::int64_t integer(std::string_view name) const { return take(name, util::Value::Kind::Integer).as_integer(); }
  const util::Decimal& decimal(std::string_view name) const {
    return take(name, util::Value::Kind::Decimal).as_decimal();
  }
  const util::DateTime& datetime(std::string_view name) const {
    return take(name, util::Value::Kind::DateTime).as_datetime();
  }
  std::optional<util::DateTime> optional_datetime(std::string_view name) const;

  // Fails with util::TypeError when an entry is none of these names
  // (separated by blanks).
  void expect_only(std::string_view names) const;

 private:
  const util::Value& take(std::string_view name, util::Value::Kind kind) const;

  std::string_view operation_;
  const util::ValueMap& kwargs_;
};

// One operation of a meter API class, named like its command. `takes_serial`:
// its first parameter is the meter serial. `invoke` runs it with the
// command's options as named arguments: every name of `parameters` may stand
// in them, any other fails with util::TypeError before the meter is asked.
template <class API>
struct MeterOperation {
  std::string_view name;
  bool takes_serial;
  std::string_view parameters;  // separated by blanks
  util::Value (*run)(API& api, const std::string& serial, const NamedArguments& args);

  util::Value invoke(API& api, const std::string& serial, const util::ValueMap& kwargs) const {
    const NamedArguments args(name, kwargs);
    args.expect_only(parameters);
    return run(api, serial, args);
  }
};

// The row body of an operation that takes the serial alone.
template <auto method, class API>
util::Value serial_only(API& api, const std::string& serial, const NamedArguments&) {
  return (api.*method)(serial);
}

// The operation of this name in a class's table, or null.
template <class API>
const MeterOperation<API>* find_operation(std::span<const MeterOperation<API>> operations, std::string_view name) {
  for (const MeterOperation<API>& operation : operations) {
    if (operation.name == name) return &operation;
  }
  return nullptr;
}

}  // namespace quarn_vorare::mediator
