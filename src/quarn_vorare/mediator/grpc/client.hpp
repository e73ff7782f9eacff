// The system's synchronous gRPC client of the mediator service: element reads
// and writes, raw meter messages, meter info and the meter list, on one
// channel per client (plaintext, or mutual TLS from certificate variables).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/support/status_code_enum.h>

#include "quarn_vorare/util/errors.hpp"
#include "quarn_vorare/util/logging.hpp"
#include "quarn_vorare/util/value.hpp"
#include "tavik_frame_protocol/object_id_enum.hpp"

namespace grpc {
class Channel;
class ChannelCredentials;
}  // namespace grpc

namespace quarn_vorare::mediator::grpc {

// Deadline of every call, in seconds.
inline constexpr int TIMEOUT_SECONDS = 75;

// The one name that every mediator's server certificate carries. The channel
// verifies the mediator against it rather than against the host of the
// address, so one certificate serves every mediator at any address.
inline constexpr std::string_view MEDIATOR_TLS_SERVER_NAME = "mediator.quarn-vorare.internal";

// A failed gRPC call, as the mediator client raises it again.
class RpcError : public util::Error {
 public:
  RpcError(::grpc::StatusCode code, std::string details);
  std::string_view kind() const noexcept override { return "RpcError"; }
  ::grpc::StatusCode code() const { return code_; }
  // Empty when the failure came without a detail text.
  const std::string& details() const { return details_; }

 private:
  ::grpc::StatusCode code_;
  std::string details_;
};

// The status code's name, as in "DEADLINE_EXCEEDED".
std::string status_code_name(::grpc::StatusCode code);

// One client is used by one thread at a time; it takes no locks.
class VorareMediatorGrpcClient {
 public:
  // Reads MEDIATOR_CLIENT_CERT, MEDIATOR_CLIENT_KEY and MEDIATOR_CA_CERT now
  // (an empty value counts as set). The channel is plaintext when none is set
  // and mutual TLS when all three are; with only some of them set
  // construction fails with a ValueError naming the missing ones, so a
  // half-configured client never talks plaintext. An absent or empty address
  // means "0.0.0.0:50051". Makes no network contact.
  explicit VorareMediatorGrpcClient(std::optional<std::string> mediator_address = std::nullopt);
  // Closes the channel, so a client in a scope closes on every way out.
  ~VorareMediatorGrpcClient();
  VorareMediatorGrpcClient(const VorareMediatorGrpcClient&) = delete;
  VorareMediatorGrpcClient& operator=(const VorareMediatorGrpcClient&) = delete;

  // The client's channel, opened on first use and reused until close(). A
  // client's first opening takes the channel that another living client of
  // the same address and certificates holds, if there is one.
  std::shared_ptr<::grpc::Channel> _channel();
  // Forgets the channel; the next call opens a new one.
  void close();

  // The object's reply decoded by the codec's TavikMessage.
  util::Value read_element(std::string_view serial, const tavik_frame_protocol::ObjectId& object_id);
  void write_element(std::string_view serial, const tavik_frame_protocol::ObjectId& object_id,
                     std::string_view payload);
  // The meter's raw reply to one raw frame.
  std::string send_message(std::string_view serial, std::string_view message);
  // JSON text as the mediator answers it.
  std::string get_info(std::string_view serial);
  std::string get_meters(std::optional<std::string> esco = std::nullopt);

  // Mutual-TLS credentials from the three certificate texts; fails with a
  // util::Error when the client has none, and with a util::ValueError naming
  // the variable (decode_client_certificate, check_client_credentials) when
  // a text is not base64 or not PEM, or the key is not the certificate's: no
  // call is made with them.
  std::shared_ptr<::grpc::ChannelCredentials> _channel_credentials() const;
  // The id that requests carry: a member's value, or the bare id itself.
  static std::int64_t _object_id_int(const tavik_frame_protocol::ObjectId& obj_id);

  const std::optional<std::string> client_cert_b64;
  const std::optional<std::string> client_key_b64;
  const std::optional<std::string> ca_cert_b64;
  const bool have_certs;
  const std::string mediator_address;

 private:
  std::shared_ptr<::grpc::Channel> _cached_channel;
  bool _closed = false;  // a channel was closed: the next opening is a new one
  util::Logger log;
};

}  // namespace quarn_vorare::mediator::grpc
