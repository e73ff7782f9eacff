/*
 * Serves the mediator's gRPC services in process for tests. Both service classes forward every RPC
 * to State::handle, which logs the serialised request and the time left to its deadline, takes the
 * RPC's next scripted reply, may hold it until release(), waits out its delay while the call is
 * still alive, and then answers with the reply's status or payload. Scripts, counters and the
 * request log live in one State behind one mutex, shared by the services and the public methods.
 * server_ is declared last, so it is destroyed before the services and the State it calls into.
 */
#include "support/mediator/fake_mediator.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "quarn_vorare/mediator/grpc/generated/mediator.grpc.pb.h"

namespace qv_test {

namespace generated = quarn_vorare::mediator::grpc::generated;

// Shared by both services and by the FakeMediator methods; every field is read and written only
// while `mutex` is held.
struct FakeMediator::State {
  mutable std::mutex mutex;
  std::map<MediatorRpc, std::deque<MediatorReply>> scripts;
  std::vector<MediatorRequest> requests;
  // in_flight counts calls between their arrival and their answer; max_in_flight is its highest
  // value so far and is never lowered.
  int in_flight = 0;
  int max_in_flight = 0;
  std::condition_variable held_changed;
  // held counts calls now waiting in wait_for_release. Once released is set it stays set, so every
  // later held reply passes at once.
  int held = 0;
  bool released = false;

  // Returns the front reply but pops it only while others remain, so the last scripted reply
  // answers every later call: with {A, B}, the calls get A, B, B, B. An RPC that was never
  // scripted gets an empty deque from operator[], and so a default reply: OK, empty payload, no
  // delay, no hold.
  MediatorReply next_reply(MediatorRpc rpc) {
    std::lock_guard lock(mutex);
    auto& replies = scripts[rpc];
    if (replies.empty()) return {};
    MediatorReply reply = replies.front();
    if (replies.size() > 1) replies.pop_front();
    return reply;
  }

  // Raises `held` and wakes wait_for_held_call, then waits until release() or until the call is
  // cancelled, either by its deadline or by shut_down.
  void wait_for_release(::grpc::ServerContext& context) {
    std::unique_lock lock(mutex);
    ++held;
    held_changed.notify_all();
    // Polled: a cancelled call wakes no condition variable.
    while (!released && !context.IsCancelled()) held_changed.wait_for(lock, std::chrono::milliseconds(5));
    // Lowered again, so wait_for_held_call only sees calls that are still held.
    --held;
  }

  // Records the call, waits out the scripted delay and answers; `payload`
  // receives the scripted payload of a successful reply.
  ::grpc::Status handle(MediatorRpc rpc, ::grpc::ServerContext* context, const google::protobuf::Message& request,
                        std::string* payload) {
    {
      // Logged and counted before the hold and the delay, so a held or delayed call already shows
      // in requests() and max_in_flight.
      std::lock_guard lock(mutex);
      requests.push_back({rpc, request.SerializeAsString(), context->deadline() - std::chrono::system_clock::now()});
      // Three overlapping calls take in_flight to 1, 2 and 3, so max_in_flight becomes 3.
      max_in_flight = std::max(max_in_flight, ++in_flight);
    }
    const MediatorReply reply = next_reply(rpc);
    if (reply.hold) wait_for_release(*context);
    // The delay starts after any hold and ends early once the call is cancelled, so a long
    // scripted delay does not keep a shutdown or a departed caller waiting.
    const auto until = std::chrono::steady_clock::now() + reply.delay;
    while (std::chrono::steady_clock::now() < until && !context->IsCancelled()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    {
      std::lock_guard lock(mutex);
      --in_flight;
    }
    // A failing reply sends only its code and details; the payload is dropped and the reply
    // message stays empty.
    if (reply.code != ::grpc::StatusCode::OK) return {reply.code, reply.details};
    // payload points into a field of the reply message, so the scripted text reaches the client;
    // write replies pass nullptr.
    if (payload != nullptr) *payload = reply.payload;
    return ::grpc::Status::OK;
  }
};

// Hands each RPC of the element service to the shared State; read and raw-message replies receive
// the payload in their `response` field.
class FakeMediator::ElementService final : public generated::VorareMediatorService::Service {
 public:
  explicit ElementService(State& state) : state_(state) {}

  ::grpc::Status readElement(::grpc::ServerContext* context, const generated::ReadElementRequest* request,
                             generated::ReadElementReply* reply) override {
    return state_.handle(MediatorRpc::ReadElement, context, *request, reply->mutable_response());
  }
  ::grpc::Status writeElement(::grpc::ServerContext* context, const generated::WriteElementRequest* request,
                              generated::WriteElementReply*) override {
    return state_.handle(MediatorRpc::WriteElement, context, *request, nullptr);
  }
  ::grpc::Status sendRawMessage(::grpc::ServerContext* context, const generated::SendRawMessageRequest* request,
                                generated::SendRawMessageReply* reply) override {
    return state_.handle(MediatorRpc::SendRawMessage, context, *request, reply->mutable_response());
  }

 private:
  State& state_;
};

// Does the same for the info service: GetInfo fills json_data and GetMeters fills json_meters.
class FakeMediator::InfoService final : public generated::InfoService::Service {
 public:
  explicit InfoService(State& state) : state_(state) {}

  ::grpc::Status GetInfo(::grpc::ServerContext* context, const generated::GetInfoRequest* request,
                         generated::GetInfoReply* reply) override {
    return state_.handle(MediatorRpc::GetInfo, context, *request, reply->mutable_json_data());
  }
  ::grpc::Status GetMeters(::grpc::ServerContext* context, const generated::GetMetersRequest* request,
                           generated::GetMetersReply* reply) override {
    return state_.handle(MediatorRpc::GetMeters, context, *request, reply->mutable_json_meters());
  }

 private:
  State& state_;
};

namespace {

// Without TLS settings the server is plaintext. With them, it presents its own certificate and key
// and refuses any client whose certificate does not verify against client_ca_pem.
std::shared_ptr<::grpc::ServerCredentials> server_credentials(const MediatorTls* tls) {
  if (tls == nullptr) return ::grpc::InsecureServerCredentials();
  ::grpc::SslServerCredentialsOptions options(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  options.pem_root_certs = tls->client_ca_pem;
  options.pem_key_cert_pairs.push_back({tls->server_key_pem, tls->server_cert_pem});
  return ::grpc::SslServerCredentials(options);
}

}  // namespace

FakeMediator::FakeMediator(int port) : FakeMediator(nullptr, port) {}

FakeMediator::FakeMediator(const MediatorTls& tls) : FakeMediator(&tls, 0) {}

// The services are created before the builder registers them, and they must outlive server_. With
// port 0, gRPC picks a free port and writes it into port_ at BuildAndStart. If port_ is still 0,
// or no server was built, the address could not be bound.
FakeMediator::FakeMediator(const MediatorTls* tls, int port)
    : state_(std::make_shared<State>()),
      element_service_(std::make_unique<ElementService>(*state_)),
      info_service_(std::make_unique<InfoService>(*state_)) {
  ::grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), server_credentials(tls), &port_);
  builder.RegisterService(element_service_.get());
  builder.RegisterService(info_service_.get());
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) throw std::runtime_error("fake mediator: cannot listen on 127.0.0.1");
}

// Calls still held are cancelled rather than waited for.
FakeMediator::~FakeMediator() { shut_down(); }

std::string FakeMediator::address() const { return "127.0.0.1:" + std::to_string(port_); }

// Replaces the RPC's whole script, including a partly used one; calls already past next_reply are
// unaffected.
void FakeMediator::script(MediatorRpc rpc, std::vector<MediatorReply> replies) {
  std::lock_guard lock(state_->mutex);
  state_->scripts[rpc] = std::deque<MediatorReply>(replies.begin(), replies.end());
}

std::vector<MediatorRequest> FakeMediator::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

// Filters a copy of the full log, so arrival order is kept.
std::vector<MediatorRequest> FakeMediator::requests(MediatorRpc rpc) const {
  std::vector<MediatorRequest> kept;
  for (MediatorRequest& request : requests()) {
    if (request.rpc == rpc) kept.push_back(std::move(request));
  }
  return kept;
}

int FakeMediator::max_in_flight() const {
  std::lock_guard lock(state_->mutex);
  return state_->max_in_flight;
}

// Returns true as soon as any call is held, including one held before this wait began. A call that
// has already been released no longer counts.
bool FakeMediator::wait_for_held_call(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->held_changed.wait_for(lock, limit, [&] { return state_->held > 0; });
}

// notify_all wakes the held calls; wait_for_release would also see the flag within its 5 ms poll.
void FakeMediator::release() {
  std::lock_guard lock(state_->mutex);
  state_->released = true;
  state_->held_changed.notify_all();
}

// A deadline of now cancels calls in progress instead of waiting for them; held and delayed calls
// notice this through IsCancelled.
void FakeMediator::shut_down() { server_->Shutdown(std::chrono::system_clock::now()); }

}  // namespace qv_test
