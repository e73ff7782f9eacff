/*
 * Exercises FakeMediator through a real gRPC client over plaintext, so scripting, logging, delays,
 * holds and shutdown are seen as a caller sees them. get_info builds a new channel for each call,
 * sends GetInfo for one serial with the given deadline and returns the call's status, copying
 * json_data out when asked.
 */
#include "support/mediator/fake_mediator.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "quarn_vorare/mediator/grpc/generated/mediator.grpc.pb.h"

namespace qv_test {
namespace {

namespace generated = quarn_vorare::mediator::grpc::generated;
using namespace std::chrono_literals;

::grpc::Status get_info(const FakeMediator& mediator, std::chrono::milliseconds deadline, std::string* json = nullptr) {
  auto stub = generated::InfoService::NewStub(
      ::grpc::CreateChannel(mediator.address(), ::grpc::InsecureChannelCredentials()));
  ::grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + deadline);
  generated::GetInfoRequest request;
  request.set_serial("VRM1");
  generated::GetInfoReply reply;
  const ::grpc::Status status = stub->GetInfo(&context, request, &reply);
  // json_data is copied even when the call fails, in which case the reply is empty.
  if (json != nullptr) *json = reply.json_data();
  return status;
}

TEST(FakeMediator, ScriptedRepliesAreUsedInOrderAndTheLastOneKeepsAnswering) {
  FakeMediator mediator;
  // The calls get "one", then NOT_FOUND "gone" for every later call, since the last scripted reply
  // keeps answering.
  mediator.script(MediatorRpc::GetInfo, {{.payload = "one"}, {.code = ::grpc::NOT_FOUND, .details = "gone"}});
  std::string json;
  EXPECT_TRUE(get_info(mediator, 5s, &json).ok());
  EXPECT_EQ(json, "one");
  for (int i = 0; i < 2; ++i) {
    const ::grpc::Status status = get_info(mediator, 5s);
    EXPECT_EQ(status.error_code(), ::grpc::NOT_FOUND);
    EXPECT_EQ(status.error_message(), "gone");
  }
  const auto requests = mediator.requests(MediatorRpc::GetInfo);
  // Failed calls are logged too: one success plus two failures make three entries.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].as<generated::GetInfoRequest>().serial(), "VRM1");
  EXPECT_TRUE(mediator.requests(MediatorRpc::GetMeters).empty());
}

TEST(FakeMediator, CountsDelayedCallsInFlight) {
  FakeMediator mediator;
  mediator.script(MediatorRpc::GetInfo, {{.delay = 300ms}});
  std::vector<std::thread> callers;
  // The 300 ms delay keeps all three calls open at the same time, so in_flight reaches 3.
  for (int i = 0; i < 3; ++i) callers.emplace_back([&] { EXPECT_TRUE(get_info(mediator, 5s).ok()); });
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(mediator.max_in_flight(), 3);
}

TEST(FakeMediator, CallerDeadlineEndsADelayedReply) {
  const auto started = std::chrono::steady_clock::now();
  {
    FakeMediator mediator;
    mediator.script(MediatorRpc::GetInfo, {{.delay = 30s}});
    // The handler ends its 30 s delay once the call is cancelled at 200 ms, so the mediator's
    // destructor does not wait it out; the 10 s bound checks this.
    EXPECT_EQ(get_info(mediator, 200ms).error_code(), ::grpc::DEADLINE_EXCEEDED);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(FakeMediator, HeldReplyAnswersOnlyAfterRelease) {
  FakeMediator mediator;
  mediator.script(MediatorRpc::GetInfo, {{.payload = "late", .hold = true}});
  // No call has arrived yet, so nothing is held and the wait times out.
  EXPECT_FALSE(mediator.wait_for_held_call(50ms));
  std::string json;
  std::thread caller([&] { EXPECT_TRUE(get_info(mediator, 10s, &json).ok()); });
  ASSERT_TRUE(mediator.wait_for_held_call(10s));
  // Still empty, because the caller is blocked inside the held call.
  EXPECT_EQ(json, "");
  mediator.release();
  caller.join();
  EXPECT_EQ(json, "late");
  // Released for good: a later held reply answers at once.
  EXPECT_TRUE(get_info(mediator, 2s).ok());
}

TEST(FakeMediator, ShutDownCancelsAHeldCallAndRefusesLaterOnes) {
  FakeMediator mediator;
  mediator.script(MediatorRpc::GetInfo, {{.hold = true}});
  ::grpc::Status held;
  std::thread caller([&] { held = get_info(mediator, 10s); });
  ASSERT_TRUE(mediator.wait_for_held_call(10s));
  // Cancels the held call, so the caller gets a failure instead of waiting out its 10 s.
  mediator.shut_down();
  caller.join();
  EXPECT_FALSE(held.ok());
  // Nothing listens after shutdown, so the new channel cannot connect.
  EXPECT_EQ(get_info(mediator, 5s).error_code(), ::grpc::UNAVAILABLE);
}

}  // namespace
}  // namespace qv_test
