// An in-process mediator service for tests, on 127.0.0.1 with an ephemeral
// port, plaintext or mutual TLS: replies and statuses scripted per RPC, every
// request kept, an optional reply delay, replies held until the test lets them
// go, a count of calls in flight, and a shutdown in the middle of a run.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/support/status_code_enum.h>

namespace grpc {
class Server;
}

namespace qv_test {

enum class MediatorRpc { ReadElement, WriteElement, SendRawMessage, GetInfo, GetMeters };

struct MediatorReply {
  ::grpc::StatusCode code = ::grpc::StatusCode::OK;
  std::string details{};  // the detail text of a failure
  // The reply's `response` bytes, `json_data` or `json_meters` text; a write
  // reply carries nothing.
  std::string payload{};
  // Held before answering; a caller that gives up ends the wait.
  std::chrono::milliseconds delay{0};
  // Held until release(), so that a test can break a peer while a run waits
  // on this call; a caller that gives up, or a shutdown, ends the wait.
  bool hold = false;
};

struct MediatorRequest {
  MediatorRpc rpc;
  std::string message;  // the request message, serialised
  // Time left to the caller's deadline when the call arrived.
  std::chrono::duration<double> time_to_deadline;

  template <class Message>
  Message as() const {
    Message parsed;
    parsed.ParseFromString(message);
    return parsed;
  }
};

// The server's side of mutual TLS: its certificate and key, and the CA that
// must have signed the client's certificate.
struct MediatorTls {
  std::string server_cert_pem;
  std::string server_key_pem;
  std::string client_ca_pem;
};

class FakeMediator {
 public:
  // Plaintext, on a free port or on the one given (a mediator that comes
  // back at the address where another went away).
  explicit FakeMediator(int port = 0);
  explicit FakeMediator(const MediatorTls& tls);
  ~FakeMediator();
  FakeMediator(const FakeMediator&) = delete;
  FakeMediator& operator=(const FakeMediator&) = delete;

  // "127.0.0.1:<port>"
  std::string address() const;

  // The RPC's next replies, used in order; the last one keeps answering.
  // Without a script an RPC answers OK with an empty reply.
  void script(MediatorRpc rpc, std::vector<MediatorReply> replies);

  // Requests in arrival order, of every RPC or of one.
  std::vector<MediatorRequest> requests() const;
  std::vector<MediatorRequest> requests(MediatorRpc rpc) const;

  // The most calls that were being handled at one time.
  int max_in_flight() const;

  // Waits until a call with a held reply has arrived; false when none came
  // within the limit.
  bool wait_for_held_call(std::chrono::milliseconds limit) const;
  // Lets every held call answer, and every later held reply answer at once.
  void release();

  // Stops serving at once, as a mediator that goes away: calls in progress
  // are cancelled and the address refuses connections from then on.
  void shut_down();

 private:
  FakeMediator(const MediatorTls* tls, int port);

  struct State;
  class ElementService;
  class InfoService;
  std::shared_ptr<State> state_;
  std::unique_ptr<ElementService> element_service_;
  std::unique_ptr<InfoService> info_service_;
  std::unique_ptr<::grpc::Server> server_;
  int port_ = 0;
};

}  // namespace qv_test
