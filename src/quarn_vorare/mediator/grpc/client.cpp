#include "quarn_vorare/mediator/grpc/client.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <sstream>
#include <tuple>
#include <vector>

#include <absl/status/status.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <grpcpp/grpcpp.h>

#include "quarn_vorare/mediator/grpc/credentials.hpp"
#include "quarn_vorare/mediator/grpc/exception/VorareConnectionFailure.hpp"
#include "quarn_vorare/mediator/grpc/exception/VorareEOFError.hpp"
#include "quarn_vorare/mediator/grpc/generated/mediator.grpc.pb.h"
#include "tavik_frame_protocol/kaitai_stream.hpp"
#include "tavik_frame_protocol/tavik_message.hpp"

namespace quarn_vorare::mediator::grpc {
namespace {

using tavik_frame_protocol::ObjectId;
using tavik_frame_protocol::ObjectIdEnum;
using VorareMediatorServiceStub = generated::VorareMediatorService::Stub;
using InfoServiceStub = generated::InfoService::Stub;

const util::Logger& logger() {
  static const util::Logger module_logger = util::get_logger("quarn_vorare.mediator.grpc.client", __FILE__);
  return module_logger;
}

constexpr std::string_view DEFAULT_MEDIATOR_ADDRESS = "0.0.0.0:50051";
constexpr std::string_view CONNECT_FAILED_TEXT = "failed to connect after retries";

// Certificate, key, root certificates: the order in which they are decoded.
constexpr std::array<const char*, 3> CERT_VARIABLES{"MEDIATOR_CLIENT_CERT", "MEDIATOR_CLIENT_KEY", "MEDIATOR_CA_CERT"};

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// What makes two clients' channels the same: the address and the
// certificate texts (none for plaintext).
using ChannelKey = std::tuple<std::string, std::string, std::string, std::string>;

// A shared channel that lost its mediator tries again at least this often, so
// the jobs that come after an outage find it back as soon as a channel of
// their own would (gRPC's own back-off grows to two minutes).
constexpr int kMaxReconnectBackoffMs = 1000;

// Clients that live at the same time and would open the same channel share
// one: a fleet run's jobs then make one connection, and over mutual TLS one
// handshake, between them instead of one per meter, which cost about as much
// CPU as the rest of a meter's polls. Each client still opens its channel at
// its first call and lets it go at close(); the channel closes when the last
// client holding it lets go. A client that closed its channel and is used
// again opens a new one (`fresh`), which clients opening later then share. A
// failed opening stores nothing.
std::shared_ptr<::grpc::Channel> shared_channel(const ChannelKey& key, bool fresh,
                                                const std::function<std::shared_ptr<::grpc::Channel>()>& open) {
  static std::mutex mutex;
  static std::map<ChannelKey, std::weak_ptr<::grpc::Channel>> open_channels;
  const std::lock_guard lock(mutex);
  std::erase_if(open_channels, [](const auto& entry) { return entry.second.expired(); });
  if (const auto found = open_channels.find(key); !fresh && found != open_channels.end()) {
    if (std::shared_ptr<::grpc::Channel> channel = found->second.lock()) return channel;
  }
  std::shared_ptr<::grpc::Channel> channel = open();
  open_channels.insert_or_assign(key, channel);
  return channel;
}

std::string object_id_name(const ObjectId& object_id) {
  if (const auto* member = std::get_if<ObjectIdEnum>(&object_id)) return std::string(member->name());
  return fmt::format("0x{:x}", std::get<std::int64_t>(object_id));
}

std::string hex_text(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) text += fmt::format("{:02x}", byte);
  return text;
}

// How a failed call is logged and what its caller then receives. A call's
// rows are tried in order and the first that fits applies; each table ends
// with a row that fits any failure.
enum class LineLevel { None, Warning, Error, WarningForVoltageReads };
enum class Outcome { RaiseAgain, RaiseVorareEOFError, RaiseVorareConnectionFailure };
enum LineFields : unsigned { DETAILS = 1, CODE = 2, OBJECT_ID = 4, METER_ID = 8 };

struct FailureRow {
  std::optional<::grpc::StatusCode> code;  // absent: any code
  std::string_view detail_contains;         // empty: the detail text is not examined
  LineLevel level;
  std::string_view event;                   // empty: the detail text itself is the event
  unsigned fields;
  Outcome outcome;
};

constexpr std::optional<::grpc::StatusCode> ANY_CODE;
constexpr unsigned FAILED_CALL_FIELDS = DETAILS | CODE | OBJECT_ID | METER_ID;

template <std::size_t N, std::size_t M>
constexpr std::array<FailureRow, N + M> join(const std::array<FailureRow, N>& head,
                                             const std::array<FailureRow, M>& tail) {
  std::array<FailureRow, N + M> rows{};
  std::copy(head.begin(), head.end(), rows.begin());
  std::copy(tail.begin(), tail.end(), rows.begin() + N);
  return rows;
}

// The rows that element reads and writes share.
constexpr std::array<FailureRow, 4> METER_FAILURES{{
    {::grpc::DEADLINE_EXCEEDED, "", LineLevel::Warning, "rpc timeout (deadline_exceeded)", OBJECT_ID | METER_ID,
     Outcome::RaiseAgain},
    {::grpc::INTERNAL, "EOFError", LineLevel::Warning, "EOFError from meter", OBJECT_ID | METER_ID,
     Outcome::RaiseVorareEOFError},
    {::grpc::INTERNAL, CONNECT_FAILED_TEXT, LineLevel::Warning, "", METER_ID, Outcome::RaiseVorareConnectionFailure},
    {::grpc::INTERNAL, "", LineLevel::None, "", 0, Outcome::RaiseAgain},
}};

constexpr auto READ_ELEMENT_FAILURES = join(METER_FAILURES, std::array<FailureRow, 2>{{
    // An unavailable voltage reading is common enough to be only a warning.
    {::grpc::UNAVAILABLE, "", LineLevel::WarningForVoltageReads, "readElement failed", FAILED_CALL_FIELDS,
     Outcome::RaiseAgain},
    {ANY_CODE, "", LineLevel::Error, "readElement failed", FAILED_CALL_FIELDS, Outcome::RaiseAgain},
}});

constexpr auto WRITE_ELEMENT_FAILURES = join(METER_FAILURES, std::array<FailureRow, 1>{{
    {ANY_CODE, "", LineLevel::Error, "writeElement failed", FAILED_CALL_FIELDS, Outcome::RaiseAgain},
}});

constexpr FailureRow SEND_MESSAGE_FAILURES[] = {
    {::grpc::INTERNAL, CONNECT_FAILED_TEXT, LineLevel::Warning, "", METER_ID, Outcome::RaiseVorareConnectionFailure},
    {ANY_CODE, "", LineLevel::Error, "sendRawMessage", DETAILS | CODE | METER_ID, Outcome::RaiseAgain},
};

constexpr FailureRow GET_INFO_FAILURES[] = {
    {ANY_CODE, "", LineLevel::Error, "GetInfo failed", DETAILS | CODE | METER_ID, Outcome::RaiseAgain},
};

constexpr FailureRow GET_METERS_FAILURES[] = {
    {ANY_CODE, "", LineLevel::Error, "GetMeters failed", DETAILS | CODE, Outcome::RaiseAgain},
};

// What one call's failure handling needs to know about the call.
struct Call {
  const util::Logger& log;
  std::span<const FailureRow> failures;
  std::string_view serial;
  const ObjectId* object_id = nullptr;  // element calls only
  std::string obis_name{};              // element calls only
};

bool is_voltage_read(const Call& call) {
  return call.object_id != nullptr && (*call.object_id == ObjectId{ObjectIdEnum::instantaneous_voltage} ||
                                       *call.object_id == ObjectId{ObjectIdEnum::three_phase_instantaneous_voltage_l1});
}

void log_failure(const Call& call, const FailureRow& row, const ::grpc::Status& status) {
  const auto level = [&] {
    if (row.level == LineLevel::Warning) return util::Level::Warning;
    if (row.level == LineLevel::WarningForVoltageReads && is_voltage_read(call)) return util::Level::Warning;
    return util::Level::Error;
  }();
  const std::string& details = status.error_message();
  util::Fields fields;
  if (row.fields & DETAILS) fields.emplace_back("details", details.empty() ? util::Value() : util::Value(details));
  if (row.fields & CODE) fields.emplace_back("code", status_code_name(status.error_code()));
  if (row.fields & OBJECT_ID) fields.emplace_back("object_id", call.obis_name);
  if (row.fields & METER_ID) fields.emplace_back("meter_id", call.serial);
  call.log.log(level, row.event.empty() ? std::string_view(details) : row.event, std::move(fields));
}

[[noreturn]] void raise_failure(const Call& call, const ::grpc::Status& status) {
  const std::string& details = status.error_message();
  const auto fits = [&](const FailureRow& row) {
    return (!row.code || *row.code == status.error_code()) && details.find(row.detail_contains) != std::string::npos;
  };
  const FailureRow& row = *std::find_if(call.failures.begin(), call.failures.end(), fits);
  if (row.level != LineLevel::None) log_failure(call, row, status);

  const std::string meter = fmt::format("meter={}", call.serial);
  const std::string text = call.object_id ? fmt::format("object_id={}, {}", call.obis_name, meter) : meter;
  switch (row.outcome) {
    case Outcome::RaiseVorareEOFError:
      throw exception::VorareEOFError(text);
    case Outcome::RaiseVorareConnectionFailure:
      throw exception::VorareConnectionFailure(text);
    case Outcome::RaiseAgain:
      break;
  }
  throw RpcError(status.error_code(), details);
}

// One call of an RPC with the client's deadline; a failed call is mapped by
// the call's failure table.
template <class Stub, class Request, class Reply>
Reply invoke(Stub& stub, ::grpc::Status (Stub::*rpc)(::grpc::ClientContext*, const Request&, Reply*),
             const Request& request, const Call& call) {
  ::grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(TIMEOUT_SECONDS));
  Reply reply;
  const ::grpc::Status status = (stub.*rpc)(&context, request, &reply);
  if (!status.ok()) raise_failure(call, status);
  return reply;
}

}  // namespace

RpcError::RpcError(::grpc::StatusCode code, std::string details)
    : util::Error(details.empty() ? status_code_name(code) : fmt::format("{}: {}", status_code_name(code), details)),
      code_(code),
      details_(std::move(details)) {}

std::string status_code_name(::grpc::StatusCode code) {
  // gRPC and absl number their status codes alike.
  return absl::StatusCodeToString(static_cast<absl::StatusCode>(code));
}

VorareMediatorGrpcClient::VorareMediatorGrpcClient(std::optional<std::string> mediator_address_arg)
    : client_cert_b64(env_text(CERT_VARIABLES[0])),
      client_key_b64(env_text(CERT_VARIABLES[1])),
      ca_cert_b64(env_text(CERT_VARIABLES[2])),
      have_certs(client_cert_b64 && client_key_b64 && ca_cert_b64),
      mediator_address(mediator_address_arg && !mediator_address_arg->empty() ? std::move(*mediator_address_arg)
                                                                              : std::string(DEFAULT_MEDIATOR_ADDRESS)),
      log(logger().bind({{"mediator_address", mediator_address}})) {
  // A client with some certificates but not all would otherwise talk
  // plaintext to a mediator that the operator meant to reach over TLS.
  const std::array<const std::optional<std::string>*, 3> texts{&client_cert_b64, &client_key_b64, &ca_cert_b64};
  std::vector<std::string_view> missing;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!*texts[i]) missing.push_back(CERT_VARIABLES[i]);
  }
  if (!missing.empty() && missing.size() < texts.size()) {
    throw util::ValueError(
        fmt::format("incomplete mediator client certificates: {} not set", fmt::join(missing, ", ")));
  }
  log.debug("init complete", {{"mediator_address", mediator_address}, {"have_certs", have_certs}});
}

VorareMediatorGrpcClient::~VorareMediatorGrpcClient() { close(); }

std::shared_ptr<::grpc::Channel> VorareMediatorGrpcClient::_channel() {
  if (_cached_channel) return _cached_channel;
  const ChannelKey key = have_certs ? ChannelKey{mediator_address, *client_cert_b64, *client_key_b64, *ca_cert_b64}
                                    : ChannelKey{mediator_address, "", "", ""};
  return _cached_channel = shared_channel(key, _closed, [&] {
           ::grpc::ChannelArguments arguments;
           arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kMaxReconnectBackoffMs);
           if (!have_certs) {
             return ::grpc::CreateCustomChannel(mediator_address, ::grpc::InsecureChannelCredentials(), arguments);
           }
           arguments.SetSslTargetNameOverride(std::string(MEDIATOR_TLS_SERVER_NAME));
           return ::grpc::CreateCustomChannel(mediator_address, _channel_credentials(), arguments);
         });
}

// gRPC shuts a channel down when its last holder lets go; stubs hold it only
// for the length of one call.
void VorareMediatorGrpcClient::close() {
  if (!_cached_channel) return;
  _cached_channel.reset();
  _closed = true;
}

std::shared_ptr<::grpc::ChannelCredentials> VorareMediatorGrpcClient::_channel_credentials() const {
  if (!have_certs) throw util::Error("client credentials not provided");
  ::grpc::SslCredentialsOptions options;
  options.pem_cert_chain = decode_client_certificate(CERT_VARIABLES[0], *client_cert_b64);
  options.pem_private_key = decode_client_certificate(CERT_VARIABLES[1], *client_key_b64);
  options.pem_root_certs = decode_client_certificate(CERT_VARIABLES[2], *ca_cert_b64);
  check_client_credentials(options.pem_cert_chain, options.pem_private_key, options.pem_root_certs);
  return ::grpc::SslCredentials(options);
}

std::int64_t VorareMediatorGrpcClient::_object_id_int(const ObjectId& obj_id) {
  if (const auto* member = std::get_if<ObjectIdEnum>(&obj_id)) return member->value();
  return std::get<std::int64_t>(obj_id);
}

util::Value VorareMediatorGrpcClient::read_element(std::string_view serial, const ObjectId& object_id) {
  const Call call{log, READ_ELEMENT_FAILURES, serial, &object_id, object_id_name(object_id)};
  generated::ReadElementRequest request;
  request.set_serial(std::string(serial));
  request.set_objectid(_object_id_int(object_id));
  VorareMediatorServiceStub stub(_channel());
  log.debug(fmt::format("send request - reading element [{}]", call.obis_name), {{"meter_id", serial}});
  const std::string response = invoke(stub, &VorareMediatorServiceStub::readElement, request, call).response();
  log.debug("read_element response received", {{"response_payload", hex_text(response)}, {"meter_id", serial}});

  std::istringstream bytes(response);
  tavik_frame_protocol::KaitaiStream io(bytes);
  tavik_frame_protocol::TavikMessage message(response.size(), object_id, io);
  message._read();
  return message.message;
}

void VorareMediatorGrpcClient::write_element(std::string_view serial, const ObjectId& object_id,
                                             std::string_view payload) {
  const Call call{log, WRITE_ELEMENT_FAILURES, serial, &object_id, object_id_name(object_id)};
  generated::WriteElementRequest request;
  request.set_serial(std::string(serial));
  request.set_objectid(_object_id_int(object_id));
  request.set_payload(std::string(payload));
  VorareMediatorServiceStub stub(_channel());
  log.debug(fmt::format("send request - write element [{}]", call.obis_name), {{"meter_id", serial}});
  invoke(stub, &VorareMediatorServiceStub::writeElement, request, call);
}

std::string VorareMediatorGrpcClient::send_message(std::string_view serial, std::string_view message) {
  const Call call{log, SEND_MESSAGE_FAILURES, serial};
  generated::SendRawMessageRequest request;
  request.set_serial(std::string(serial));
  request.set_datafield(std::string(message));
  VorareMediatorServiceStub stub(_channel());
  log.debug("send request - message", {{"meter_id", serial}});
  std::string response = invoke(stub, &VorareMediatorServiceStub::sendRawMessage, request, call).response();
  log.debug("send_message response received", {{"response_payload", hex_text(response)}, {"meter_id", serial}});
  return response;
}

std::string VorareMediatorGrpcClient::get_info(std::string_view serial) {
  const Call call{log, GET_INFO_FAILURES, serial};
  generated::GetInfoRequest request;
  request.set_serial(std::string(serial));
  InfoServiceStub stub(_channel());
  log.debug("send request - get_info", {{"meter_id", serial}});
  return invoke(stub, &InfoServiceStub::GetInfo, request, call).json_data();
}

std::string VorareMediatorGrpcClient::get_meters(std::optional<std::string> esco) {
  const Call call{log, GET_METERS_FAILURES, ""};
  generated::GetMetersRequest request;
  if (esco) request.set_esco(*esco);
  InfoServiceStub stub(_channel());
  util::Value esco_field;
  if (esco) esco_field = util::Value(*esco);
  log.debug("send request - get_meters", {{"esco", std::move(esco_field)}});
  return invoke(stub, &InfoServiceStub::GetMeters, request, call).json_meters();
}

}  // namespace quarn_vorare::mediator::grpc
