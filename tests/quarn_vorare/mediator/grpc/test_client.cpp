/*
 * Tests the gRPC client for the mediator against in-process fake mediators, which record each
 * request and answer with scripted replies or statuses. The fixture unsets the three certificate
 * variables, raises logging to debug and captures every record. On teardown it checks that no
 * captured line holds a canary secret, then restores the log level. Tests cover the default
 * address, reading and validating certificates, sharing one channel among live clients with the
 * same address and certificates, reconnect timing, the deadline on each call, request encoding and
 * reply decoding, and how each failing status and detail text maps to a logged line and a raised
 * exception. A TLS fixture adds generated certificates and a TLS fake mediator for mutual TLS.
 */
#include "quarn_vorare/mediator/grpc/client.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "quarn_vorare/mediator/grpc/exception/VorareConnectionFailure.hpp"
#include "quarn_vorare/mediator/grpc/exception/VorareEOFError.hpp"
#include "quarn_vorare/mediator/grpc/generated/mediator.pb.h"
#include "quarn_vorare/util/errors.hpp"
#include "quarn_vorare/util/logging.hpp"
#include "support/mediator/fake_mediator.hpp"
#include "support/mediator/test_certificates.hpp"
#include "support/secret_logs.hpp"
#include "support/support.hpp"

namespace quarn_vorare::mediator::grpc {
namespace {

using qv_test::FakeMediator;
using qv_test::MediatorReply;
using qv_test::MediatorRpc;
using tavik_frame_protocol::ObjectId;
using tavik_frame_protocol::ObjectIdEnum;
using util::Field;
using util::Fields;
using util::Level;
using util::Value;

// The serial sent in every call; it reappears in the meter_id fields and in the exception texts.
constexpr const char* SERIAL = "VRM0001234";

// Certificate variables whose text need not be a certificate: canaries, so
// any line that shows one fails its test.
const std::string kCert = qv_test::base64(qv_test::secret_canary("MEDIATOR_CLIENT_CERT"));
// Base64 of canary text gets past the base64 step but holds no PEM, which lets the TLS cases reach
// the PEM checks.
const std::string kKey = qv_test::base64(qv_test::secret_canary("MEDIATOR_CLIENT_KEY"));
const std::string kCa = qv_test::base64(qv_test::secret_canary("MEDIATOR_CA_CERT"));

// A client test with a fresh fake mediator, no certificate variables and every
// log line of the client captured, none of which may show a secret.
class MediatorClientTest : public ::testing::Test {
 protected:
  // This body runs after saved_level_ has read the level in force before the test, so the
  // destructor restores that earlier level.
  MediatorClientTest() { util::set_log_level(Level::Debug); }
  ~MediatorClientTest() override {
    // The secrets check runs after the test body, over every line captured during the test.
    qv_test::expect_no_secrets(capture_);
    util::set_log_level(saved_level_);
  }

  // The lines at warning level and above.
  std::vector<util::LogRecord> failure_lines() const {
    std::vector<util::LogRecord> lines;
    for (const util::LogRecord& record : capture_.records()) {
      // Relies on Level ordering, with Warning and Error at or above the threshold and Debug and
      // Info below it.
      if (record.level >= Level::Warning) lines.push_back(record);
    }
    return lines;
  }

  Level saved_level_ = util::log_level();
  // Each ScopedEnv holds its variable unset for as long as the fixture lives.
  qv_test::ScopedEnv cert_{"MEDIATOR_CLIENT_CERT", std::nullopt};
  qv_test::ScopedEnv key_{"MEDIATOR_CLIENT_KEY", std::nullopt};
  qv_test::ScopedEnv ca_{"MEDIATOR_CA_CERT", std::nullopt};
  // Declared after the env members, so it is built after them and destroyed before them.
  FakeMediator mediator_;
  util::LogCapture capture_;
};

void expect_line(const util::LogRecord& record, Level level, const std::string& event, const Fields& fields) {
  // Every line of the client comes from this one logger name.
  EXPECT_EQ(record.logger, "quarn_vorare.mediator.grpc.client");
  EXPECT_EQ(record.level, level) << event;
  EXPECT_EQ(record.event, event);
  // Fields are compared as an ordered sequence, so field order matters; mediator_address always
  // comes first.
  EXPECT_EQ(record.fields, fields) << event;
}

TEST_F(MediatorClientTest, AbsentOrEmptyAddressMeansTheLocalMediator) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "0.0.0.0:50051"},
      {"", "0.0.0.0:50051"},
      {"10.20.30.40:50051", "10.20.30.40:50051"},
      {"mediator-abc.internal:6000", "mediator-abc.internal:6000"},
  };
  for (const auto& [argument, address] : cases) {
    // Clearing the capture means only this client's init line is counted.
    capture_.clear();
    const VorareMediatorGrpcClient client(argument);
    EXPECT_EQ(client.mediator_address, address);
    EXPECT_FALSE(client.have_certs);
    const auto lines = capture_.records();
    ASSERT_EQ(lines.size(), 1u);
    expect_line(lines[0], Level::Debug, "init complete", {{"mediator_address", address}, {"have_certs", false}});
  }
}

TEST_F(MediatorClientTest, ClientWithoutCertificatesHasNoCredentials) {
  const VorareMediatorGrpcClient client(mediator_.address());
  try {
    // Without certificates, asking for credentials throws an error of kind Exception rather than
    // handing back plaintext credentials.
    client._channel_credentials();
    ADD_FAILURE() << "credentials without certificates";
  } catch (const util::Error& error) {
    EXPECT_EQ(error.kind(), "Exception");
    EXPECT_EQ(error.message(), "client credentials not provided");
  }
}

// Some but not all certificate variables set must never mean plaintext.
TEST_F(MediatorClientTest, PartlySetCertificatesAreRefusedNamingWhatIsMissing) {
  struct Case {
    std::optional<std::string> cert, key, ca;
    std::string message;
  };
  // Each message names the unset variables in the order cert, key, CA. In the last case the empty
  // key counts as set, so only the certificate is named.
  const Case cases[] = {
      {kCert, std::nullopt, std::nullopt,
       "incomplete mediator client certificates: MEDIATOR_CLIENT_KEY, MEDIATOR_CA_CERT not set"},
      {std::nullopt, kKey, std::nullopt,
       "incomplete mediator client certificates: MEDIATOR_CLIENT_CERT, MEDIATOR_CA_CERT not set"},
      {kCert, kKey, std::nullopt, "incomplete mediator client certificates: MEDIATOR_CA_CERT not set"},
      {std::nullopt, "", kCa, "incomplete mediator client certificates: MEDIATOR_CLIENT_CERT not set"},
  };
  for (const Case& c : cases) {
    qv_test::ScopedEnv cert("MEDIATOR_CLIENT_CERT", c.cert);
    qv_test::ScopedEnv key("MEDIATOR_CLIENT_KEY", c.key);
    qv_test::ScopedEnv ca("MEDIATOR_CA_CERT", c.ca);
    try {
      // The refusal happens at construction, before any channel opens, so no request ever reaches
      // the mediator.
      VorareMediatorGrpcClient client(mediator_.address());
      ADD_FAILURE() << "made a client for: " << c.message;
    } catch (const util::ValueError& error) {
      EXPECT_EQ(error.message(), c.message);
    }
  }
  EXPECT_TRUE(mediator_.requests().empty());
}

// An empty CA would otherwise make gRPC trust the system's public roots.
TEST_F(MediatorClientTest, EmptyCertificateFailsTheFirstCallAndSendsNothing) {
  qv_test::ScopedEnv cert("MEDIATOR_CLIENT_CERT", kCert);
  qv_test::ScopedEnv key("MEDIATOR_CLIENT_KEY", kKey);
  qv_test::ScopedEnv ca("MEDIATOR_CA_CERT", "");
  // An empty CA passes construction as set, so have_certs is true, and the failure comes only with
  // the first call.
  VorareMediatorGrpcClient client(mediator_.address());
  EXPECT_TRUE(client.have_certs);
  EXPECT_EQ(client.ca_cert_b64, "");
  // Two attempts show that no half-opened channel is kept: each call fails with the same
  // ValueError, sends nothing and logs no warning.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      client.get_info(SERIAL);
      ADD_FAILURE() << "called with an empty CA";
    } catch (const util::ValueError& error) {
      EXPECT_EQ(error.message(), "invalid mediator client certificates: MEDIATOR_CA_CERT is empty");
    }
  }
  EXPECT_TRUE(mediator_.requests().empty());
  EXPECT_TRUE(failure_lines().empty());
}

TEST_F(MediatorClientTest, CertificateVariablesAreReadAtEachConstruction) {
  // `before` is built with the variables unset and `after` with them set; each instance keeps what
  // it read when it was built.
  const VorareMediatorGrpcClient before(mediator_.address());
  qv_test::ScopedEnv cert("MEDIATOR_CLIENT_CERT", kCert);
  qv_test::ScopedEnv key("MEDIATOR_CLIENT_KEY", kKey);
  qv_test::ScopedEnv ca("MEDIATOR_CA_CERT", kCa);
  const VorareMediatorGrpcClient after(mediator_.address());
  EXPECT_FALSE(before.have_certs);
  EXPECT_EQ(before.client_cert_b64, std::nullopt);
  EXPECT_TRUE(after.have_certs);
  EXPECT_EQ(after.client_cert_b64, kCert);
  EXPECT_EQ(after.client_key_b64, kKey);
  EXPECT_EQ(after.ca_cert_b64, kCa);
}

TEST_F(MediatorClientTest, OneChannelServesEveryCallUntilClose) {
  VorareMediatorGrpcClient client(mediator_.address());
  // Closing before any channel exists does nothing.
  client.close();  // nothing open yet: nothing to do
  // The same pointer returned after three different calls shows that every call reuses this
  // channel.
  const auto first = client._channel();
  client.get_info(SERIAL);
  client.get_meters();
  client.send_message(SERIAL, "frame");
  EXPECT_EQ(client._channel(), first);
  EXPECT_EQ(mediator_.requests().size(), 3u);

  // A second close on a closed client also does nothing; the next _channel opens a new channel.
  client.close();
  client.close();
  const auto second = client._channel();
  EXPECT_NE(second, first);
  client.get_info(SERIAL);
  EXPECT_EQ(client._channel(), second);
  EXPECT_EQ(mediator_.requests().size(), 4u);
}

TEST_F(MediatorClientTest, PlaintextClientsLivingAtOnceShareOneChannel) {
  // A second fake at another address, used to show that the address is part of what decides
  // sharing.
  const FakeMediator other;
  VorareMediatorGrpcClient a(mediator_.address());
  VorareMediatorGrpcClient b(mediator_.address());
  VorareMediatorGrpcClient elsewhere(other.address());
  a.get_info(SERIAL);
  b.get_info(SERIAL);
  elsewhere.get_info(SERIAL);
  // Two clients at the same address without certificates get the same channel object, while a
  // client at another address gets a different one.
  EXPECT_EQ(a._channel(), b._channel());
  EXPECT_NE(a._channel(), elsewhere._channel());
  EXPECT_EQ(mediator_.requests().size(), 2u);
  EXPECT_EQ(other.requests().size(), 1u);
}

// A channel that jobs share outlives any one of them: after an outage of
// several seconds the jobs that follow must reach the mediator as soon as it
// is back, not after the grown back-off of gRPC's defaults.
TEST_F(MediatorClientTest, SharedChannelFindsAMediatorBackWithinAboutASecond) {
  // A fake is started and stopped in this scope only to take a free port, which leaves the address
  // unreachable.
  int port = 0;
  std::string address;
  {
    const FakeMediator gone;
    address = gone.address();
    port = std::stoi(address.substr(address.rfind(':') + 1));
  }
  VorareMediatorGrpcClient holder(address);
  // Holding the channel keeps it shared, so each job client below reuses it instead of opening a
  // fresh one.
  holder._channel();  // keeps the shared channel through the outage
  // Returns the time until a fresh client's call succeeds, retrying every 100 ms and expecting
  // UNAVAILABLE from each failure, or nullopt once the limit passes.
  const auto until_reached = [&](std::chrono::seconds limit) -> std::optional<std::chrono::steady_clock::duration> {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < limit) {
      try {
        VorareMediatorGrpcClient job(address);
        job.get_info(SERIAL);
        return std::chrono::steady_clock::now() - start;
      } catch (const RpcError& error) {
        EXPECT_EQ(error.code(), ::grpc::UNAVAILABLE);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
  };
  // Calls fail the whole time the mediator is away; by then gRPC's own
  // back-off would have grown past five seconds.
  EXPECT_EQ(until_reached(std::chrono::seconds(10)), std::nullopt);
  // The mediator comes back on the same port, so the held channel's target becomes reachable
  // again.
  const FakeMediator back(port);
  const auto reached = until_reached(std::chrono::seconds(5));
  ASSERT_TRUE(reached.has_value());
  // After a ten-second outage the call still gets through within 2.5 seconds of the mediator's
  // return.
  EXPECT_LT(*reached, std::chrono::milliseconds(2500));
}

TEST_F(MediatorClientTest, LeavingTheScopeThroughAFailureClosesTheChannelAndPassesTheFailureOn) {
  // A weak_ptr watches the channel without keeping it alive.
  std::weak_ptr<::grpc::Channel> channel;
  try {
    VorareMediatorGrpcClient client(mediator_.address());
    client.get_info(SERIAL);
    channel = client._channel();
    // Unwinding destroys the client and closes its channel; the expired weak_ptr shows that the
    // client held the last reference, and the KeyError reaches the catch unchanged.
    throw util::KeyError("serial");
  } catch (const util::KeyError& error) {
    EXPECT_EQ(error.message(), "serial");
  }
  EXPECT_TRUE(channel.expired());
}

TEST_F(MediatorClientTest, EveryCallCarriesTheSeventyFiveSecondDeadline) {
  VorareMediatorGrpcClient client(mediator_.address());
  mediator_.script(MediatorRpc::ReadElement, {{.payload = std::string("\x09\x61", 2)}});
  // The read gets the scripted payload, so none of the five calls fails before its deadline is
  // checked.
  client.read_element(SERIAL, ObjectIdEnum::instantaneous_voltage);
  client.write_element(SERIAL, ObjectIdEnum::instantaneous_voltage, "x");
  client.send_message(SERIAL, "frame");
  client.get_info(SERIAL);
  client.get_meters("ESCO1");
  const auto requests = mediator_.requests();
  ASSERT_EQ(requests.size(), 5u);
  for (const auto& request : requests) {
    // The deadline crosses the wire as a rounded timeout.
    EXPECT_NEAR(request.time_to_deadline.count(), TIMEOUT_SECONDS, 1.0);
  }
}

TEST_F(MediatorClientTest, ReadElementSendsTheIdAndDecodesTheReply) {
  struct Case {
    ObjectId object_id;
    std::int64_t sent_id;
    std::string shown;
  };
  // An object id may be an enum member, shown by its name, or a bare integer, shown in lowercase
  // hex with 0x (for example 255 as 0xff and 4096 as 0x1000). The id sent is the same number
  // either way.
  const Case cases[] = {
      {ObjectIdEnum::instantaneous_voltage, ObjectIdEnum::instantaneous_voltage.value(), "instantaneous_voltage"},
      {ObjectIdEnum::three_phase_instantaneous_voltage_l1, ObjectIdEnum::three_phase_instantaneous_voltage_l1.value(),
       "three_phase_instantaneous_voltage_l1"},
      // A bare id shows in hexadecimal even when a member has its value.
      {ObjectIdEnum::instantaneous_voltage.value(), ObjectIdEnum::instantaneous_voltage.value(), "0x2000"},
  };
  VorareMediatorGrpcClient client(mediator_.address());
  mediator_.script(MediatorRpc::ReadElement, {{.payload = std::string("\x09\x61", 2)}});
  for (const Case& c : cases) {
    capture_.clear();
    // The test expects all three reads to decode to the same value, 240.1.
    const Value voltage = client.read_element(SERIAL, c.object_id);
    ASSERT_TRUE(voltage.is_decimal());
    EXPECT_EQ(voltage.as_decimal().to_string(), "240.1");

    const auto request = mediator_.requests().back().as<generated::ReadElementRequest>();
    EXPECT_EQ(request.serial(), SERIAL);
    EXPECT_EQ(request.objectid(), c.sent_id);
    const auto lines = capture_.records();
    // Each read logs exactly two debug lines: the request naming the element, and the response
    // with the raw payload as lowercase hex.
    ASSERT_EQ(lines.size(), 2u);
    const Field address{"mediator_address", mediator_.address()};
    expect_line(lines[0], Level::Debug, "send request - reading element [" + c.shown + "]",
                {address, {"meter_id", SERIAL}});
    expect_line(lines[1], Level::Debug, "read_element response received",
                {address, {"response_payload", "0961"}, {"meter_id", SERIAL}});
  }
}

TEST_F(MediatorClientTest, UndecodableReplyIsLoggedInHexAndItsFailureReachesTheCaller) {
  VorareMediatorGrpcClient client(mediator_.address());
  // Two scripted replies, used by the two reads in order: an empty payload, then a two-byte one.
  mediator_.script(MediatorRpc::ReadElement, {{.payload = ""}, {.payload = "\x01\xab"}});
  // The empty payload makes decoding throw EOFError, but the response line is still logged first,
  // with an empty payload text.
  EXPECT_THROW(client.read_element(SERIAL, ObjectIdEnum::instantaneous_voltage), util::EOFError);
  EXPECT_EQ(capture_.with_event("read_element response received").at(0).field("response_payload"), Value(""));

  capture_.clear();
  // 0x1000 is the meter's reading, four bytes long.
  try {
    client.read_element(SERIAL, std::int64_t{4096});
    ADD_FAILURE() << "decoded a reply too short for its object";
  } catch (const util::EOFError& error) {
    EXPECT_EQ(error.message(), "requested 4 bytes, but only 2 bytes available");
  }
  EXPECT_EQ(mediator_.requests().back().as<generated::ReadElementRequest>().objectid(), 4096);
  EXPECT_EQ(capture_.records().at(0).event, "send request - reading element [0x1000]");
  EXPECT_EQ(capture_.records().at(1).field("response_payload"), Value("01ab"));
  // Decoding failures reach the caller without logging any warning or error.
  EXPECT_TRUE(failure_lines().empty());
}

TEST_F(MediatorClientTest, WriteElementSendsThePayloadBytes) {
  VorareMediatorGrpcClient client(mediator_.address());
  capture_.clear();
  // The explicit length keeps the leading NUL, so the payload reaches the request byte for byte.
  const std::string payload("\x00\x01\xfe\xff", 4);
  client.write_element(SERIAL, std::int64_t{255}, payload);
  const auto request = mediator_.requests(MediatorRpc::WriteElement).at(0).as<generated::WriteElementRequest>();
  EXPECT_EQ(request.serial(), SERIAL);
  EXPECT_EQ(request.objectid(), 255);
  EXPECT_EQ(request.payload(), payload);
  const auto lines = capture_.records();
  // A write logs only its request line and no response line.
  ASSERT_EQ(lines.size(), 1u);
  expect_line(lines[0], Level::Debug, "send request - write element [0xff]",
              {{"mediator_address", mediator_.address()}, {"meter_id", SERIAL}});
}

TEST_F(MediatorClientTest, SendMessageReturnsTheRawReplyAndNeverLogsTheFrame) {
  VorareMediatorGrpcClient client(mediator_.address());
  capture_.clear();
  // The explicit length keeps the embedded NUL; the frame text must appear in no logged field.
  const std::string frame("\x7e\x00\x10secret-frame", 15);
  const std::string reply("\x7e\x00\x02\x00", 4);
  mediator_.script(MediatorRpc::SendRawMessage, {{.payload = reply}, {.payload = ""}});
  EXPECT_EQ(client.send_message(SERIAL, frame), reply);
  EXPECT_EQ(client.send_message(SERIAL, frame), "");

  const auto request = mediator_.requests().at(0).as<generated::SendRawMessageRequest>();
  EXPECT_EQ(request.serial(), SERIAL);
  EXPECT_EQ(request.datafield(), frame);
  const auto lines = capture_.records();
  // Two calls give four lines, a request line and a response line for each, and lines[2] is the
  // second request line.
  ASSERT_EQ(lines.size(), 4u);
  const Field address{"mediator_address", mediator_.address()};
  expect_line(lines[0], Level::Debug, "send request - message", {address, {"meter_id", SERIAL}});
  expect_line(lines[1], Level::Debug, "send_message response received",
              {address, {"response_payload", "7e000200"}, {"meter_id", SERIAL}});
  expect_line(lines[3], Level::Debug, "send_message response received",
              {address, {"response_payload", ""}, {"meter_id", SERIAL}});
}

TEST_F(MediatorClientTest, InfoCallsReturnTheJsonTextUnchanged) {
  VorareMediatorGrpcClient client(mediator_.address());
  capture_.clear();
  const std::string info = R"({"serial": "VRM0001234", "csq": 17})";
  const std::string meters = R"([{"serial": "VRM0001234"}])";
  mediator_.script(MediatorRpc::GetInfo, {{.payload = info}});
  // Two GetMeters replies, used in order by the two calls below.
  mediator_.script(MediatorRpc::GetMeters, {{.payload = meters}, {.payload = ""}});
  EXPECT_EQ(client.get_info(SERIAL), info);
  EXPECT_EQ(client.get_meters("ESCO1"), meters);
  EXPECT_EQ(client.get_meters(), "");

  EXPECT_EQ(mediator_.requests(MediatorRpc::GetInfo).at(0).as<generated::GetInfoRequest>().serial(), SERIAL);
  const auto meter_requests = mediator_.requests(MediatorRpc::GetMeters);
  const auto with_esco = meter_requests.at(0).as<generated::GetMetersRequest>();
  // With an esco argument the field is set; without one it is absent rather than empty, and the
  // log shows a null value.
  EXPECT_TRUE(with_esco.has_esco());
  EXPECT_EQ(with_esco.esco(), "ESCO1");
  EXPECT_FALSE(meter_requests.at(1).as<generated::GetMetersRequest>().has_esco());

  const auto lines = capture_.records();
  ASSERT_EQ(lines.size(), 3u);
  const Field address{"mediator_address", mediator_.address()};
  expect_line(lines[0], Level::Debug, "send request - get_info", {address, {"meter_id", SERIAL}});
  expect_line(lines[1], Level::Debug, "send request - get_meters", {address, {"esco", "ESCO1"}});
  expect_line(lines[2], Level::Debug, "send request - get_meters", {address, {"esco", Value()}});
}

// Which failure a caller receives and what is logged, for every call and the
// status codes and detail texts that its failure handling tells apart.
enum class Call { Read, Write, Send, Info, Meters };
// The exception type a failed call is expected to raise.
enum class Raised { RpcError, VorareEOFError, VorareConnectionFailure };

// One row: the call and its object id, the status code and details the fake returns, the expected
// warning-or-above line (no level means none), its event and the fields after mediator_address,
// and the expected exception type and message.
struct FailureCase {
  Call call;
  ObjectId object_id;
  ::grpc::StatusCode code;
  std::string details;
  std::optional<Level> level;  // absent: nothing logged
  std::string event;
  Fields fields;  // after mediator_address
  Raised raised;
  std::string text;
};

// A default Value is what the log holds for empty details: null, not "".
const Value NO_DETAILS;

// For read and write, DEADLINE_EXCEEDED logs an rpc-timeout warning. INTERNAL details naming
// EOFError raise VorareEOFError, and details with the failed-to-connect text raise
// VorareConnectionFailure and become the event. Other INTERNAL details log nothing.
const FailureCase FAILURE_CASES[] = {
    {Call::Read, ObjectIdEnum::instantaneous_voltage, ::grpc::DEADLINE_EXCEEDED, "Deadline Exceeded", Level::Warning,
     "rpc timeout (deadline_exceeded)", {{"object_id", "instantaneous_voltage"}, {"meter_id", SERIAL}},
     Raised::RpcError, "DEADLINE_EXCEEDED: Deadline Exceeded"},
    {Call::Write, std::int64_t{4096}, ::grpc::DEADLINE_EXCEEDED, "", Level::Warning,
     "rpc timeout (deadline_exceeded)", {{"object_id", "0x1000"}, {"meter_id", SERIAL}}, Raised::RpcError,
     "DEADLINE_EXCEEDED"},
    {Call::Read, ObjectIdEnum::instantaneous_voltage, ::grpc::INTERNAL, "Exception calling application: EOFError()",
     Level::Warning, "EOFError from meter", {{"object_id", "instantaneous_voltage"}, {"meter_id", SERIAL}},
     Raised::VorareEOFError, "object_id=instantaneous_voltage, meter=VRM0001234"},
    {Call::Write, std::int64_t{255}, ::grpc::INTERNAL, "EOFError after failed to connect after retries",
     Level::Warning, "EOFError from meter", {{"object_id", "0xff"}, {"meter_id", SERIAL}}, Raised::VorareEOFError,
     "object_id=0xff, meter=VRM0001234"},
    {Call::Read, ObjectIdEnum::three_phase_instantaneous_voltage_l1, ::grpc::INTERNAL,
     "meter 10.0.0.9: failed to connect after retries", Level::Warning,
     "meter 10.0.0.9: failed to connect after retries", {{"meter_id", SERIAL}}, Raised::VorareConnectionFailure,
     "object_id=three_phase_instantaneous_voltage_l1, meter=VRM0001234"},
    {Call::Write, ObjectIdEnum::instantaneous_voltage, ::grpc::INTERNAL, "failed to connect after retries",
     Level::Warning, "failed to connect after retries", {{"meter_id", SERIAL}}, Raised::VorareConnectionFailure,
     "object_id=instantaneous_voltage, meter=VRM0001234"},
    // Only the exact texts count; other internal failures pass unlogged.
    {Call::Read, ObjectIdEnum::instantaneous_voltage, ::grpc::INTERNAL, "eoferror", std::nullopt, "", {},
     Raised::RpcError, "INTERNAL: eoferror"},
    {Call::Write, ObjectIdEnum::instantaneous_voltage, ::grpc::INTERNAL, "", std::nullopt, "", {}, Raised::RpcError,
     "INTERNAL"},
    {Call::Read, ObjectIdEnum::instantaneous_voltage, ::grpc::UNAVAILABLE, "no route", Level::Warning,
     "readElement failed",
     {{"details", "no route"}, {"code", "UNAVAILABLE"}, {"object_id", "instantaneous_voltage"}, {"meter_id", SERIAL}},
     Raised::RpcError, "UNAVAILABLE: no route"},
    {Call::Read, ObjectIdEnum::three_phase_instantaneous_voltage_l1, ::grpc::UNAVAILABLE, "no route", Level::Warning,
     "readElement failed",
     {{"details", "no route"},
      {"code", "UNAVAILABLE"},
      {"object_id", "three_phase_instantaneous_voltage_l1"},
      {"meter_id", SERIAL}},
     Raised::RpcError, "UNAVAILABLE: no route"},
    {Call::Read, ObjectIdEnum::instantaneous_voltage.value(), ::grpc::UNAVAILABLE, "no route", Level::Error,
     "readElement failed",
     {{"details", "no route"}, {"code", "UNAVAILABLE"}, {"object_id", "0x2000"}, {"meter_id", SERIAL}},
     Raised::RpcError, "UNAVAILABLE: no route"},
    {Call::Write, ObjectIdEnum::instantaneous_voltage, ::grpc::UNAVAILABLE, "no route", Level::Error,
     "writeElement failed",
     {{"details", "no route"}, {"code", "UNAVAILABLE"}, {"object_id", "instantaneous_voltage"}, {"meter_id", SERIAL}},
     Raised::RpcError, "UNAVAILABLE: no route"},
    {Call::Read, std::int64_t{0}, ::grpc::PERMISSION_DENIED, "", Level::Error, "readElement failed",
     {{"details", NO_DETAILS}, {"code", "PERMISSION_DENIED"}, {"object_id", "0x0"}, {"meter_id", SERIAL}},
     Raised::RpcError, "PERMISSION_DENIED"},
    {Call::Send, 0, ::grpc::INTERNAL, "EOFError; failed to connect after retries", Level::Warning,
     "EOFError; failed to connect after retries", {{"meter_id", SERIAL}}, Raised::VorareConnectionFailure,
     "meter=VRM0001234"},
    {Call::Send, 0, ::grpc::INTERNAL, "EOFError", Level::Error, "sendRawMessage",
     {{"details", "EOFError"}, {"code", "INTERNAL"}, {"meter_id", SERIAL}}, Raised::RpcError, "INTERNAL: EOFError"},
    {Call::Send, 0, ::grpc::INTERNAL, "", Level::Error, "sendRawMessage",
     {{"details", NO_DETAILS}, {"code", "INTERNAL"}, {"meter_id", SERIAL}}, Raised::RpcError, "INTERNAL"},
    {Call::Send, 0, ::grpc::DEADLINE_EXCEEDED, "Deadline Exceeded", Level::Error, "sendRawMessage",
     {{"details", "Deadline Exceeded"}, {"code", "DEADLINE_EXCEEDED"}, {"meter_id", SERIAL}}, Raised::RpcError,
     "DEADLINE_EXCEEDED: Deadline Exceeded"},
    {Call::Info, 0, ::grpc::DEADLINE_EXCEEDED, "Deadline Exceeded", Level::Error, "GetInfo failed",
     {{"details", "Deadline Exceeded"}, {"code", "DEADLINE_EXCEEDED"}, {"meter_id", SERIAL}}, Raised::RpcError,
     "DEADLINE_EXCEEDED: Deadline Exceeded"},
    {Call::Info, 0, ::grpc::INTERNAL, "failed to connect after retries", Level::Error, "GetInfo failed",
     {{"details", "failed to connect after retries"}, {"code", "INTERNAL"}, {"meter_id", SERIAL}}, Raised::RpcError,
     "INTERNAL: failed to connect after retries"},
    {Call::Meters, 0, ::grpc::UNAVAILABLE, "", Level::Error, "GetMeters failed",
     {{"details", NO_DETAILS}, {"code", "UNAVAILABLE"}}, Raised::RpcError, "UNAVAILABLE"},
    {Call::Meters, 0, ::grpc::INTERNAL, "EOFError", Level::Error, "GetMeters failed",
     {{"details", "EOFError"}, {"code", "INTERNAL"}}, Raised::RpcError, "INTERNAL: EOFError"},
};

// Indexed by Call's enumerator order, so this array must list the rpcs in that same order.
MediatorRpc rpc_of(Call call) {
  constexpr MediatorRpc rpcs[] = {MediatorRpc::ReadElement, MediatorRpc::WriteElement, MediatorRpc::SendRawMessage,
                                  MediatorRpc::GetInfo, MediatorRpc::GetMeters};
  return rpcs[static_cast<int>(call)];
}

// The arguments are fixed per call; only read and write use the case's object id.
void make_call(VorareMediatorGrpcClient& client, const FailureCase& c) {
  switch (c.call) {
    case Call::Read:
      client.read_element(SERIAL, c.object_id);
      return;
    case Call::Write:
      client.write_element(SERIAL, c.object_id, "payload");
      return;
    case Call::Send:
      client.send_message(SERIAL, "frame");
      return;
    case Call::Info:
      client.get_info(SERIAL);
      return;
    case Call::Meters:
      client.get_meters("ESCO1");
      return;
  }
}

// The two specific exception classes are tested first; anything else counts as RpcError.
Raised raised_by(const std::exception& error) {
  if (dynamic_cast<const exception::VorareEOFError*>(&error)) return Raised::VorareEOFError;
  if (dynamic_cast<const exception::VorareConnectionFailure*>(&error)) return Raised::VorareConnectionFailure;
  return Raised::RpcError;
}

TEST_F(MediatorClientTest, FailedCallsAreLoggedAndRaisedByStatusAndDetailText) {
  VorareMediatorGrpcClient client(mediator_.address());
  // The channel is held across every case to check afterwards that no failure closed it.
  const auto channel = client._channel();
  for (const FailureCase& c : FAILURE_CASES) {
    SCOPED_TRACE(c.event + " / " + c.details);
    // Each case scripts one reply with its status and details for the rpc its call uses.
    mediator_.script(rpc_of(c.call), {{.code = c.code, .details = c.details}});
    capture_.clear();
    try {
      make_call(client, c);
      ADD_FAILURE() << "the call succeeded";
    } catch (const util::Error& error) {
      EXPECT_EQ(raised_by(error), c.raised);
      EXPECT_EQ(error.message(), c.text);
      // For an RpcError, the status code and the details, empty details included, must also
      // survive unchanged.
      if (const auto* rpc_error = dynamic_cast<const RpcError*>(&error)) {
        EXPECT_EQ(rpc_error->code(), c.code);
        EXPECT_EQ(rpc_error->details(), c.details);
      }
    }
    const auto lines = failure_lines();
    if (!c.level) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    Fields fields{{"mediator_address", mediator_.address()}};
    // mediator_address always leads, followed by the case's own fields in their order.
    fields.insert(fields.end(), c.fields.begin(), c.fields.end());
    expect_line(lines[0], *c.level, c.event, fields);
  }
  // Failures leave the channel open.
  EXPECT_EQ(client._channel(), channel);
}

// A mediator's detail text that becomes the event of a line, or the value
// of its details field, reaches the log without its control characters.
TEST_F(MediatorClientTest, DetailTextReachesTheLineWithItsControlCharactersShown) {
  VorareMediatorGrpcClient client(mediator_.address());
  const std::string address = mediator_.address();
  mediator_.script(MediatorRpc::ReadElement,
                   {{.code = ::grpc::INTERNAL, .details = "x failed to connect after retries \x1b]0;pwned\a code=OK"}});
  mediator_.script(MediatorRpc::WriteElement, {{.code = ::grpc::UNAVAILABLE, .details = "no\troute \x1b[2J"}});
  EXPECT_THROW(client.read_element(SERIAL, ObjectIdEnum::instantaneous_voltage), exception::VorareConnectionFailure);
  EXPECT_THROW(client.write_element(SERIAL, std::int64_t{255}, "x"), RpcError);
  const auto lines = failure_lines();
  ASSERT_EQ(lines.size(), 2u);
  // The time stamp ahead of the level is the logger's own.
  EXPECT_EQ(util::render_line(lines[0]).substr(28),
            R"([warning] quarn_vorare.mediator.grpc.client: x failed to connect after retries \x1b]0;pwned\x07 code=OK )"
            "mediator_address=" + address + " meter_id=" + SERIAL);
  EXPECT_EQ(util::render_line(lines[1]).substr(28),
            "[error] quarn_vorare.mediator.grpc.client: writeElement failed mediator_address=" + address +
                R"( details="no\troute \u001b[2J" code=UNAVAILABLE object_id=0xff meter_id=)" + SERIAL);
}

TEST_F(MediatorClientTest, UnreachableMediatorFailsUnavailable) {
  std::string address;
  {
    // The fake is destroyed at the end of this scope, so the port it held no longer answers.
    const FakeMediator gone;
    address = gone.address();
  }
  VorareMediatorGrpcClient client(address);
  try {
    client.get_info(SERIAL);
    ADD_FAILURE() << "reached a closed port";
  } catch (const RpcError& error) {
    // A refused connection surfaces as UNAVAILABLE, together with one "GetInfo failed" error line.
    EXPECT_EQ(error.code(), ::grpc::UNAVAILABLE);
  }
  const auto lines = failure_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].event, "GetInfo failed");
  EXPECT_EQ(lines[0].field("code"), Value("UNAVAILABLE"));
}

// Mutual TLS against a real TLS server whose certificate names only the fixed
// mediator name, reached by its IP address.
class MediatorClientTlsTest : public MediatorClientTest {
 protected:
  // The certificates are made once per suite and freed in TearDownTestSuite; the inline static
  // member needs no out-of-class definition.
  static void SetUpTestSuite() { certificates_ = new qv_test::TestCertificates(MEDIATOR_TLS_SERVER_NAME); }
  static void TearDownTestSuite() { delete certificates_; }

  static const qv_test::TestCertificates& certs() { return *certificates_; }

  // Each test gets a TLS fake; the base fixture's plaintext mediator_ still exists next to it.
  MediatorClientTlsTest() : tls_mediator_(certs().server_tls()) {}

  static inline qv_test::TestCertificates* certificates_ = nullptr;
  FakeMediator tls_mediator_;
};

TEST_F(MediatorClientTlsTest, ClientWithAllThreeCertificatesTalksMutualTls) {
  qv_test::ScopedEnv cert("MEDIATOR_CLIENT_CERT", qv_test::base64(certs().client_cert_pem));
  qv_test::ScopedEnv key("MEDIATOR_CLIENT_KEY", qv_test::base64(certs().client_key_pem));
  qv_test::ScopedEnv ca("MEDIATOR_CA_CERT", qv_test::base64(certs().ca_pem));
  tls_mediator_.script(MediatorRpc::GetInfo, {{.payload = "{}"}});
  VorareMediatorGrpcClient client(tls_mediator_.address());
  EXPECT_TRUE(client.have_certs);
  EXPECT_EQ(client.get_info(SERIAL), "{}");
  EXPECT_EQ(client.send_message(SERIAL, "frame"), "");
  EXPECT_EQ(tls_mediator_.requests().size(), 2u);
  // The fixture finds no certificate or key text, encoded or decoded, in any line.
}

TEST_F(MediatorClientTlsTest, WrongCaFailsCleanly) {
  qv_test::ScopedEnv cert("MEDIATOR_CLIENT_CERT", qv_test::base64(certs().client_cert_pem));
  qv_test::ScopedEnv key("MEDIATOR_CLIENT_KEY", qv_test::base64(certs().client_key_pem));
  qv_test::ScopedEnv ca("MEDIATOR_CA_CERT", qv_test::base64(certs().other_ca_pem));
  VorareMediatorGrpcClient client(tls_mediator_.address());
  try {
    client.get_info(SERIAL);
    ADD_FAILURE() << "trusted a mediator signed by another CA";
  } catch (const RpcError& error) {
    // A failed handshake surfaces as UNAVAILABLE, and the fake records no request because no RPC
    // reached it.
    EXPECT_EQ(error.code(), ::grpc::UNAVAILABLE);
  }
  EXPECT_TRUE(tls_mediator_.requests().empty());
  const auto lines = failure_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].event, "GetInfo failed");
}

// gRPC would take any of these and fail every call as an unreachable mediator.
// The client is aimed at a plaintext mediator, which would record a call made
// without TLS.
TEST_F(MediatorClientTlsTest, CertificatesThatDoNotParseOrFitFailBeforeAnyCallNamingTheVariable) {
  // The variables expect base64 of PEM text; the last two cases show raw PEM rejected as not
  // base64, and an empty CA.
  const std::string cert = qv_test::base64(certs().client_cert_pem);
  const std::string key = qv_test::base64(certs().client_key_pem);
  const std::string ca = qv_test::base64(certs().ca_pem);
  struct Case {
    const char* name;
    std::string cert, key, ca;
    std::string message;
  };
  const Case cases[] = {
      {"key of another certificate", cert, qv_test::base64(certs().server_key_pem), ca,
       "MEDIATOR_CLIENT_KEY is not the private key of the certificate in MEDIATOR_CLIENT_CERT"},
      {"certificate of another key", qv_test::base64(certs().server_cert_pem), key, ca,
       "MEDIATOR_CLIENT_KEY is not the private key of the certificate in MEDIATOR_CLIENT_CERT"},
      {"certificate that is not PEM", kCert, key, ca, "MEDIATOR_CLIENT_CERT holds no PEM certificate"},
      {"key that is not PEM", cert, kKey, ca, "MEDIATOR_CLIENT_KEY holds no PEM private key"},
      {"certificate where the key belongs", cert, cert, ca, "MEDIATOR_CLIENT_KEY holds no PEM private key"},
      {"CA that is not PEM", cert, key, kCa, "MEDIATOR_CA_CERT holds no PEM certificate"},
      {"key where the CA belongs", cert, key, key, "MEDIATOR_CA_CERT holds no PEM certificate"},
      {"key pasted as PEM text", cert, certs().client_key_pem, ca, "MEDIATOR_CLIENT_KEY is not base64 text"},
      {"empty CA", cert, key, "", "MEDIATOR_CA_CERT is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qv_test::ScopedEnv cert_env("MEDIATOR_CLIENT_CERT", c.cert);
    qv_test::ScopedEnv key_env("MEDIATOR_CLIENT_KEY", c.key);
    qv_test::ScopedEnv ca_env("MEDIATOR_CA_CERT", c.ca);
    // Construction accepts all of these, and the check happens when the first call opens the
    // channel.
    VorareMediatorGrpcClient client(mediator_.address());
    // Nothing is kept of a failed opening: the next call fails alike.
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        client.read_element(SERIAL, ObjectIdEnum::instantaneous_voltage);
        ADD_FAILURE() << "called with bad certificates";
      } catch (const util::ValueError& error) {
        EXPECT_EQ(error.message(), "invalid mediator client certificates: " + c.message);
        // The message names only the variable and never holds its content.
        qv_test::expect_no_secrets(error.message(), "the failure");
      }
    }
  }
  EXPECT_TRUE(mediator_.requests().empty());
  EXPECT_TRUE(failure_lines().empty());
}

TEST_F(MediatorClientTlsTest, ClientsLivingAtOnceShareOneChannelUntilTheLastLetsGo) {
  qv_test::ScopedEnv cert("MEDIATOR_CLIENT_CERT", qv_test::base64(certs().client_cert_pem));
  qv_test::ScopedEnv key("MEDIATOR_CLIENT_KEY", qv_test::base64(certs().client_key_pem));
  qv_test::ScopedEnv ca("MEDIATOR_CA_CERT", qv_test::base64(certs().ca_pem));
  const FakeMediator other(certs().server_tls());
  VorareMediatorGrpcClient a(tls_mediator_.address());
  VorareMediatorGrpcClient b(tls_mediator_.address());
  VorareMediatorGrpcClient elsewhere(other.address());
  a.get_info(SERIAL);
  b.get_info(SERIAL);
  elsewhere.get_info(SERIAL);
  EXPECT_EQ(tls_mediator_.requests().size(), 2u);
  EXPECT_EQ(other.requests().size(), 1u);
  // A weak_ptr watches when the shared channel actually closes.
  const std::weak_ptr<::grpc::Channel> shared = a._channel();
  EXPECT_EQ(b._channel(), shared.lock());
  EXPECT_NE(elsewhere._channel(), shared.lock());

  // A client that closed opens a new channel, which a later client shares;
  // the one the other client holds stays open until it lets go.
  a.close();
  EXPECT_FALSE(shared.expired());
  EXPECT_NE(a._channel(), b._channel());
  VorareMediatorGrpcClient later(tls_mediator_.address());
  // A client made after the close shares a's new channel, not the old one that b still holds.
  EXPECT_EQ(later._channel(), a._channel());
  b.get_info(SERIAL);
  later.get_info(SERIAL);
  EXPECT_EQ(tls_mediator_.requests().size(), 4u);
  b.close();
  // b's close releases the last reference, so the old channel is destroyed.
  EXPECT_TRUE(shared.expired());
}

TEST_F(MediatorClientTlsTest, OnlyClientsWithTheSameCertificatesShareAChannel) {
  tls_mediator_.script(MediatorRpc::GetInfo, {{.payload = "{}"}});
  qv_test::ScopedEnv cert("MEDIATOR_CLIENT_CERT", qv_test::base64(certs().client_cert_pem));
  qv_test::ScopedEnv key("MEDIATOR_CLIENT_KEY", qv_test::base64(certs().client_key_pem));
  qv_test::ScopedEnv ca("MEDIATOR_CA_CERT", qv_test::base64(certs().ca_pem));
  VorareMediatorGrpcClient a(tls_mediator_.address());
  VorareMediatorGrpcClient b(tls_mediator_.address());
  EXPECT_EQ(a.get_info(SERIAL), "{}");
  EXPECT_EQ(b.get_info(SERIAL), "{}");
  EXPECT_EQ(a._channel(), b._channel());
  {
    // Trusting another CA: its own channel, which refuses the mediator.
    qv_test::ScopedEnv other_ca("MEDIATOR_CA_CERT", qv_test::base64(certs().other_ca_pem));
    VorareMediatorGrpcClient distrusting(tls_mediator_.address());
    EXPECT_NE(distrusting._channel(), a._channel());
    // Different CA text gives a separate channel, and that channel's call fails because the
    // server's certificate does not chain to the other CA.
    EXPECT_THROW(distrusting.get_info(SERIAL), RpcError);
  }
  {
    qv_test::ScopedEnv no_cert("MEDIATOR_CLIENT_CERT", std::nullopt);
    qv_test::ScopedEnv no_key("MEDIATOR_CLIENT_KEY", std::nullopt);
    qv_test::ScopedEnv no_ca("MEDIATOR_CA_CERT", std::nullopt);
    // Without certificates, a client at the same address gets its own plaintext channel, which the
    // TLS server does not serve.
    VorareMediatorGrpcClient plaintext(tls_mediator_.address());
    EXPECT_NE(plaintext._channel(), a._channel());
    EXPECT_THROW(plaintext.get_info(SERIAL), RpcError);
  }
  EXPECT_EQ(a.get_info(SERIAL), "{}");
  // Only a's and b's first calls and a's last call reach the server; the refused clients add
  // nothing.
  EXPECT_EQ(tls_mediator_.requests().size(), 3u);
}

TEST_F(MediatorClientTlsTest, PlaintextClientIsNotServed) {
  // The fixture leaves every certificate variable unset, so this client speaks plaintext and no
  // request reaches the TLS fake.
  VorareMediatorGrpcClient client(tls_mediator_.address());
  EXPECT_THROW(client.get_meters(), RpcError);
  EXPECT_TRUE(tls_mediator_.requests().empty());
}

}  // namespace
}  // namespace quarn_vorare::mediator::grpc
