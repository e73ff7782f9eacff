#include <dlfcn.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarn_vorare/mediator/api_management.hpp"
#include "quarn_vorare/mediator/api_prepay.hpp"
#include "quarn_vorare/mediator/grpc/generated/mediator.pb.h"
#include "quarn_vorare/mediator/mediator_client_exception.hpp"
#include "quarn_vorare/mediator/meter_api.hpp"
#include "quarn_vorare/util/errors.hpp"
#include "support/mediator/fake_mediator.hpp"
#include "support/support.hpp"

namespace quarn_vorare::mediator {
namespace {

namespace fs = std::filesystem;
namespace generated = grpc::generated;
using qv_test::FakeMediator;
using qv_test::MediatorReply;
using qv_test::MediatorRpc;
using util::Value;
using util::ValueList;
using util::ValueMap;

constexpr const char* SERIAL = "VRM0001234";

// Bytes from hex digits, for frames written the way the layouts read.
std::string bytes(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

Value decimal(std::string_view text) { return *util::Decimal::parse(text); }
Value utc(std::string_view iso) { return util::DateTime::parse_iso(iso); }

// Both APIs built through the tool's entry point, on a fresh fake mediator,
// with no certificate variables.
class MeterApiTest : public ::testing::Test {
 protected:
  MeterApiTest() {
    const std::string address = mediator_.address();
    api_.reset(quarn_vorare_meter_api_open(address.c_str(), nullptr));
  }

  Value call(const std::string& name, const ValueMap& kwargs = {}) { return api_->call(name, SERIAL, kwargs); }

  // The failure that `run` ends with, as a MediatorClientException.
  MediatorClientException mediator_failure(const std::function<void()>& run) {
    try {
      run();
    } catch (const MediatorClientException& error) {
      return error;
    }
    ADD_FAILURE() << "no MediatorClientException";
    return MediatorClientException("", "");
  }

  qv_test::ScopedEnv cert_{"MEDIATOR_CLIENT_CERT", std::nullopt};
  qv_test::ScopedEnv key_{"MEDIATOR_CLIENT_KEY", std::nullopt};
  qv_test::ScopedEnv ca_{"MEDIATOR_CA_CERT", std::nullopt};
  FakeMediator mediator_;
  std::unique_ptr<MeterAPI> api_;
};

TEST_F(MeterApiTest, ReadCommandsAskTheirObjectAndDecodeTheReply) {
  struct Case {
    const char* command;
    ValueMap kwargs;
    std::int64_t object_id;
    std::string reply;
    Value expected;
  };
  const Case cases[] = {
      {"csq", {}, 0x20, bytes("11"), 17},
      {"firmware_version", {}, 0x03, "VF1.2.3", "VF1.2.3"},
      {"daylight_savings_correction_enabled", {}, 0x11, bytes("01"), true},
      {"tariffs_future_read",
       {},
       0x3101,
       bytes("2e584b88000061a800010f7c000005dc000003e80000001e"),
       ValueMap{{"from_ts", util::DateTime::parse_iso("2024-08-21T06:54:00")},
                {"unit_rate", decimal("0.25000")},
                {"standing_charge", decimal("0.69500")},
                {"emergency_credit", decimal("15.00")},
                {"ecredit_availability", decimal("10.00")},
                {"debt_recovery_rate", decimal("0.30")}}},
      {"tariffs_active_read", {}, 0x3100, bytes("000000000000000100000000000000000000000000000000"),
       ValueMap{{"from_ts", util::DateTime::parse_iso("2000-01-01T00:00:00")},
                {"unit_rate", decimal("0.00001")},
                {"standing_charge", decimal("0.00000")},
                {"emergency_credit", decimal("0.00")},
                {"ecredit_availability", decimal("0.00")},
                {"debt_recovery_rate", decimal("0.00")}}},
      {"tariffs_time_switches_element_a_or_single_read", {}, 0x3110, bytes("070001" "171e02" "000003"),
       ValueList{ValueMap{{"time", "07:00"}, {"register", 1}}, ValueMap{{"time", "23:30"}, {"register", 2}},
                 ValueMap{{"time", "00:00"}, {"register", 3}}}},
      {"tariffs_time_switches_element_b_read", {}, 0x3111, "", ValueList{}},
      {"prepay_balance", {}, 0x3001, bytes("ffffff06"), decimal("-2.50")},
      {"prepay_enabled", {}, 0x3000, bytes("00"), false},
      {"prepay_no_debt_recovery_when_emergency_credit_enabled", {}, 0x3003, bytes("01"), true},
      {"prepay_no_standing_charge_when_power_fail_enabled", {}, 0x3004, bytes("00"), false},
      {"prepay_transaction_count", {}, 0x3002, bytes("00000007"), 7},
      {"backlight", {}, 0x30, bytes("04"), "n30_seconds_turn_off_3p"},
      {"load_switch", {}, 0x31, bytes("02"), "no_button_prepay_mode"},
      {"clock_time_read", {}, 0x10, bytes("2e584b88"), utc("2024-08-21T06:54:00+00:00")},
      {"hardware", {}, 0x02, "VRM-3P", "VRM-3P"},
      {"serial_read", {}, 0x01, "VRM0001234", "VRM0001234"},
      {"three_phase_serial", {}, 0x04, "", ""},
      {"three_phase_hardware_configuration", {}, 0x05, bytes("ff"), 255},
      {"read", {}, 0x1000, bytes("00bc614e"), decimal("12345.678")},
      {"read_element_a", {}, 0x1001, bytes("00000005"), decimal("0.005")},
      {"read_element_b", {}, 0x1002, bytes("ffffffff"), decimal("4294967.295")},
      {"three_phase_read", {}, 0x1003, bytes("00000000"), decimal("0.000")},
      {"instantaneous_voltage", {}, 0x2000, bytes("0961"), decimal("240.1")},
      {"instantaneous_active_power", {}, 0x2010, bytes("fffffa24"), -1500},
      {"instantaneous_active_power_element_a", {}, 0x2011, bytes("7fffffff"), 2147483647},
      {"instantaneous_active_power_element_b", {}, 0x2012, bytes("00000000"), 0},
      // The three lines are read in turn; the last one asked is l3.
      {"three_phase_instantaneous_voltage", {}, 0x2103, bytes("0960"),
       ValueMap{{"l1", decimal("240.0")}, {"l2", decimal("240.0")}, {"l3", decimal("240.0")}}},
      {"event_log", {{"log_idx", 3}}, 0x4003, bytes("2e584b880101" "000000000000"),
       ValueList{ValueMap{{"timestamp", utc("2024-08-21T06:54:00+00:00")}, {"event_code", 257}},
                 ValueMap{{"timestamp", utc("2000-01-01T00:00:00+00:00")}, {"event_code", 0}}}},
      {"obis_read", {{"obis", "1.0.0"}}, 0x010000, bytes("01ab00"), "01ab00"},
      {"obis_read", {{"obis", "255.255.255"}}, 0xffffff, "", ""},
      // A known object's id is decoded as that object.
      {"obis_read", {{"obis", "0x20"}}, 0x20, bytes("11"), 17},
      {"obis_read", {{"obis", "8192"}}, 0x2000, bytes("0961"), decimal("240.1")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    mediator_.script(MediatorRpc::ReadElement, {{.payload = c.reply}});
    const Value result = call(c.command, c.kwargs);
    EXPECT_EQ(result.kind(), c.expected.kind());
    EXPECT_EQ(result.text(), c.expected.text());
    const auto request = mediator_.requests(MediatorRpc::ReadElement).back().as<generated::ReadElementRequest>();
    EXPECT_EQ(request.serial(), SERIAL);
    EXPECT_EQ(request.objectid(), c.object_id);
  }
}

TEST_F(MeterApiTest, WritesSendExactlyWhatTheOperatorGave) {
  struct Case {
    const char* command;
    ValueMap kwargs;
    std::int64_t object_id;
    std::string payload;
  };
  const Case cases[] = {
      // The tariff's start is the meter's clock time: its offset is not applied.
      {"tariffs_future_write",
       {{"from_ts", utc("2024-08-21T06:54:00+01:00")},
        {"unit_rate", decimal("0.25")},
        {"standing_charge", decimal("0.695")},
        {"emergency_credit", decimal("15.00")},
        {"ecredit_availability", decimal("10.00")},
        {"debt_recovery_rate", decimal("0.30")}},
       0x3101,
       bytes("2e584b88000061a800010f7c000005dc000003e80000001e")},
      // Trailing zeros beyond the meter's places are exact and accepted.
      {"tariffs_future_write",
       {{"from_ts", utc("2000-01-01T00:00:00+00:00")},
        {"unit_rate", decimal("0.238120")},
        {"standing_charge", decimal("1")},
        {"emergency_credit", decimal("15")},
        {"ecredit_availability", decimal("0")},
        {"debt_recovery_rate", decimal("2.5E+1")}},
       0x3101,
       bytes("00000000" "00005d04" "000186a0" "000005dc" "00000000" "000009c4")},
      {"backlight_write", {{"setting", "normal_sp_or_always_off_3p"}}, 0x30, bytes("00")},
      {"backlight_write", {{"setting", "n30_seconds_turn_off_3p"}}, 0x30, bytes("04")},
      {"load_switch_write", {{"setting", "never_button_required"}}, 0x31, bytes("00")},
      {"load_switch_write", {{"setting", "no_button_credit_mode"}}, 0x31, bytes("03")},
      {"prepay_send_token", {{"token", "12345678901234567890"}}, 0x3005, "12345678901234567890"},
      {"prepay_enabled_write", {{"enabled", true}}, 0x3000, bytes("01")},
      {"daylight_savings_correction_enabled_write", {{"enabled", false}}, 0x11, bytes("00")},
      {"obis_write", {{"obis", "1.0.0"}, {"payload_hex", "0102aBff"}}, 0x010000, bytes("0102abff")},
      {"obis_write", {{"obis", "0x3005"}, {"payload_hex", ""}}, 0x3005, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_TRUE(call(c.command, c.kwargs).is_null());
    const auto request = mediator_.requests(MediatorRpc::WriteElement).back().as<generated::WriteElementRequest>();
    EXPECT_EQ(request.serial(), SERIAL);
    EXPECT_EQ(request.objectid(), c.object_id);
    EXPECT_EQ(request.payload(), c.payload);
  }
}

TEST_F(MeterApiTest, ClockWriteSetsTheMetersClockToNow) {
  const auto before = std::chrono::floor<std::chrono::seconds>(util::DateTime::now_utc().to_utc());
  EXPECT_TRUE(call("clock_time_write").is_null());
  const auto after = util::DateTime::now_utc().to_utc();
  const auto request = mediator_.requests(MediatorRpc::WriteElement).back().as<generated::WriteElementRequest>();
  EXPECT_EQ(request.objectid(), 0x10);
  // Read the payload back as the meter would.
  mediator_.script(MediatorRpc::ReadElement, {{.payload = request.payload()}});
  const auto written = call("clock_time_read").as_datetime().to_utc();
  EXPECT_GE(written, before);
  EXPECT_LE(written, after);
}

TEST_F(MeterApiTest, RefusedValuesAndArgumentsNeverReachTheMeter) {
  const auto tariffs = [](const char* emergency_credit) {
    return ValueMap{{"from_ts", utc("2024-08-21T06:54:00+00:00")}, {"unit_rate", decimal("0.25")},
                    {"standing_charge", decimal("0.695")},          {"emergency_credit", decimal(emergency_credit)},
                    {"ecredit_availability", decimal("10.00")},     {"debt_recovery_rate", decimal("0.30")}};
  };
  struct Case {
    const char* command;
    ValueMap kwargs;
    const char* kind;
    const char* message;
  };
  const Case cases[] = {
      {"obis_write", {{"obis", "1.0.0"}, {"payload_hex", "012"}}, "ValueError",
       "payload_hex must be an even number of hexadecimal digits: '012'"},
      {"obis_write", {{"obis", "1.0.0"}, {"payload_hex", "0g"}}, "ValueError",
       "payload_hex must be an even number of hexadecimal digits: '0g'"},
      {"obis_write", {{"obis", "1.0.0"}, {"payload_hex", "+1"}}, "ValueError",
       "payload_hex must be an even number of hexadecimal digits: '+1'"},
      {"obis_read", {{"obis", "1.0"}}, "ValueError",
       "obis must be an OBIS triplet such as \"1.0.0\" or an object id: '1.0'"},
      {"obis_read", {{"obis", "1.256.0"}}, "ValueError",
       "obis must be an OBIS triplet such as \"1.0.0\" or an object id: '1.256.0'"},
      {"obis_read", {{"obis", "1..0"}}, "ValueError",
       "obis must be an OBIS triplet such as \"1.0.0\" or an object id: '1..0'"},
      {"obis_read", {{"obis", "-1"}}, "ValueError",
       "obis must be an OBIS triplet such as \"1.0.0\" or an object id: '-1'"},
      {"obis_read", {{"obis", "0x1000000"}}, "ValueError",
       "obis must be an OBIS triplet such as \"1.0.0\" or an object id: '0x1000000'"},
      {"obis_read", {{"obis", "voltage"}}, "ValueError",
       "obis must be an OBIS triplet such as \"1.0.0\" or an object id: 'voltage'"},
      {"tariffs_future_write", tariffs("15.001"), "ValueError",
       "emergency_credit 15.001 has more than 2 decimal places"},
      {"tariffs_future_write", tariffs("-1.00"), "ValueError", "emergency_credit -1.00 is out of the meter's range"},
      {"tariffs_future_write", tariffs("42949672.96"), "ValueError",
       "emergency_credit 42949672.96 is out of the meter's range"},
      {"event_log", {{"log_idx", 10}}, "ValueError", nullptr},
      {"backlight_write", {{"setting", "normal_sp"}}, "ValueError", "no such setting: 'normal_sp'"},
      {"csq", {{"verbose", true}}, "TypeError", "csq() got an unexpected keyword argument 'verbose'"},
      {"obis_write", {{"obis", "1.0.0"}}, "TypeError", "obis_write() missing required keyword argument: 'payload_hex'"},
      {"prepay_enabled_write", {{"enabled", "on"}}, "TypeError",
       "prepay_enabled_write() argument 'enabled' has the wrong kind: on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    try {
      call(c.command, c.kwargs);
      ADD_FAILURE() << "accepted";
    } catch (const util::Error& error) {
      EXPECT_EQ(error.kind(), c.kind);
      if (c.message) {
        EXPECT_EQ(error.message(), c.message);
      }
    }
  }
  EXPECT_TRUE(mediator_.requests().empty());
}

TEST_F(MeterApiTest, MediatorAndMeterFailuresBecomeMediatorClientExceptions) {
  const std::string address = mediator_.address();
  struct Case {
    MediatorRpc rpc;
    const char* command;
    ::grpc::StatusCode code;
    const char* details;
    const char* code_str;
    std::string message;
  };
  const Case cases[] = {
      {MediatorRpc::ReadElement, "csq", ::grpc::StatusCode::INTERNAL, "failed to connect after retries",
       "VORARE_CONNECTION_FAILURE",
       "mediator " + address + " could not connect to the meter (meter VRM0001234, object csq)"},
      {MediatorRpc::WriteElement, "clock_time_write", ::grpc::StatusCode::INTERNAL, "EOFError: peer closed",
       "VORARE_EOF", "the meter ended the connection (meter VRM0001234, object clock_time)"},
      {MediatorRpc::ReadElement, "firmware_version", ::grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded",
       "MEDIATOR_TIMEOUT",
       "no answer from mediator " + address +
           " within 75 seconds: DEADLINE_EXCEEDED: Deadline Exceeded (meter VRM0001234, object firmware_version)"},
      {MediatorRpc::ReadElement, "instantaneous_voltage", ::grpc::StatusCode::UNAVAILABLE, "",
       "MEDIATOR_UNAVAILABLE",
       "mediator " + address + " unavailable: UNAVAILABLE (meter VRM0001234, object instantaneous_voltage)"},
      {MediatorRpc::ReadElement, "tariffs_future_read", ::grpc::StatusCode::INTERNAL, "boom", "MEDIATOR_FAILURE",
       "mediator " + address + " failed: INTERNAL: boom (meter VRM0001234, object tariffs_future)"},
      {MediatorRpc::GetInfo, "meter_info", ::grpc::StatusCode::NOT_FOUND, "no such meter", "MEDIATOR_FAILURE",
       "mediator " + address + " failed: NOT_FOUND: no such meter (meter VRM0001234, object info)"},
      {MediatorRpc::GetMeters, "meter_list", ::grpc::StatusCode::UNAVAILABLE, "down", "MEDIATOR_UNAVAILABLE",
       "mediator " + address + " unavailable: UNAVAILABLE: down (the meter list)"},
      {MediatorRpc::SendRawMessage, "profile_log_1", ::grpc::StatusCode::INTERNAL, "failed to connect after retries",
       "VORARE_CONNECTION_FAILURE",
       "mediator " + address + " could not connect to the meter (meter VRM0001234, object profile_log_1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    mediator_.script(c.rpc, {{.code = c.code, .details = c.details}});
    ValueMap kwargs;
    if (std::string(c.command) == "profile_log_1") kwargs.set("timestamp", utc("2024-08-21T14:00:00+00:00"));
    if (std::string(c.command) == "meter_list") kwargs.set("esco", nullptr);
    const MediatorClientException error = mediator_failure([&] { call(c.command, kwargs); });
    EXPECT_EQ(error.code_str(), c.code_str);
    EXPECT_EQ(error.message(), c.message);
  }
}

TEST_F(MeterApiTest, AMediatorThatIsGoneIsUnavailable) {
  std::string address;
  {
    const FakeMediator gone;
    address = gone.address();
  }
  VorarePrepayAPI api(address);
  const MediatorClientException error = mediator_failure([&] { api.csq(SERIAL); });
  EXPECT_EQ(error.code_str(), "MEDIATOR_UNAVAILABLE");
  EXPECT_TRUE(error.message().starts_with("mediator " + address + " unavailable: UNAVAILABLE: ")) << error.message();
  EXPECT_TRUE(error.message().ends_with(" (meter VRM0001234, object csq)")) << error.message();
}

TEST_F(MeterApiTest, MalformedRepliesAreMediatorClientExceptions) {
  struct Case {
    const char* command;
    ValueMap kwargs;
    std::string reply;
    std::string message;
  };
  const std::string meter = "meter VRM0001234, object ";
  const Case cases[] = {
      {"csq", {}, "", "short reply: requested 1 bytes, but only 0 bytes available (" + meter + "csq)"},
      {"csq", {}, bytes("1100"), "malformed reply: frame of 2 bytes holds 1 bytes after its value (" + meter + "csq)"},
      {"prepay_enabled", {}, bytes("02"),
       "malformed reply: flag byte 0x02 is neither 0 nor 1 (" + meter + "prepay_enabled)"},
      {"backlight", {}, bytes("05"), "malformed reply: setting number 5 has no member (" + meter + "backlight)"},
      {"firmware_version", {}, std::string("V1\0", 3),
       "malformed reply: text holds the byte 0x00 (" + meter + "firmware_version)"},
      {"tariffs_future_read", {}, bytes("2e584b88000061a800010f7c000005dc000003e8000000"),
       "short reply: requested 4 bytes, but only 3 bytes available (" + meter + "tariffs_future)"},
      {"tariffs_time_switches_element_b_read", {}, bytes("1800"),
       "malformed reply: frame of 2 bytes is not a whole number of 3-byte records (" + meter +
           "tariffs_time_switches_element_b)"},
      {"tariffs_time_switches_element_b_read", {}, bytes("180001"),
       "malformed reply: time switch at 24:0 is no time of day (" + meter + "tariffs_time_switches_element_b)"},
      {"event_log", {{"log_idx", 0}}, bytes("2e584b8801"),
       "malformed reply: frame of 5 bytes is not a whole number of 6-byte records (" + meter + "event_log_block_0)"},
      {"event_log", {{"log_idx", 9}}, std::string(66, '\0'),
       "malformed reply: event log block of 66 bytes (" + meter + "event_log_block_9)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    mediator_.script(MediatorRpc::ReadElement, {{.payload = c.reply}});
    const MediatorClientException error = mediator_failure([&] { call(c.command, c.kwargs); });
    EXPECT_EQ(error.code_str(), "MALFORMED_REPLY");
    EXPECT_EQ(error.message(), c.message);
  }
}

TEST_F(MeterApiTest, ProfileLogsAskForTheirRecordsFromTheGivenTime) {
  struct Case {
    const char* command;
    const char* object_id;
  };
  for (const Case& c : {Case{"profile_log_1", "00005001"}, Case{"profile_log_2", "00005002"}}) {
    SCOPED_TRACE(c.command);
    mediator_.script(MediatorRpc::SendRawMessage,
                     {{.payload = bytes("2e58af60" "000003e8" "00000000" "2e58b668" "00000001" "0000000a")}});
    const Value records = call(c.command, {{"timestamp", utc("2024-08-21T15:00:00+01:00")}});
    const Value expected = ValueList{
        ValueMap{{"timestamp", utc("2024-08-21T14:00:00+00:00")}, {"import_kwh", decimal("1.000")},
                 {"export_kwh", decimal("0.000")}},
        ValueMap{{"timestamp", utc("2024-08-21T14:30:00+00:00")}, {"import_kwh", decimal("0.001")},
                 {"export_kwh", decimal("0.010")}}};
    EXPECT_EQ(records.text(), expected.text());
    const auto request = mediator_.requests(MediatorRpc::SendRawMessage).back().as<generated::SendRawMessageRequest>();
    EXPECT_EQ(request.serial(), SERIAL);
    // The moment asked is the UTC instant of the operator's time.
    EXPECT_EQ(request.datafield(), bytes(std::string(c.object_id) + "2e58af60"));
  }
}

TEST_F(MeterApiTest, PolyphaseIntervalsRewriteTheirCsvFileFromTheStart) {
  const qv_test::TempDir dir;
  const auto csv = dir.write("intervals.csv", std::string(500, 'x'));
  // Two blocks over the same two channels; the second starts a day later.
  mediator_.script(MediatorRpc::SendRawMessage,
                   {{.payload = bytes("2f492d00" "0708" "02" "0100010800ff" "0100020800ff" "0002"
                                      "00" "00000001" "00000002"
                                      "81" "ffffffff" "00000000"
                                      "2f4a7e80" "0708" "02" "0100010800ff" "0100020800ff" "0001"
                                      "04" "0000000a" "0000000b")}});
  const Value result = call("polyphase_intervals", {{"day", utc("2025-02-20T00:00:00+00:00")},
                                                    {"start_time", nullptr},
                                                    {"end_time", nullptr},
                                                    {"csv", csv.string()},
                                                    {"include_statuses", true}});
  EXPECT_TRUE(result.is_null());
  EXPECT_EQ(qv_test::read_file(csv),
            "timestamp,0100010800ff,0100020800ff,status\n"
            "2025-02-20T00:00:00+00:00,1,2,0\n"
            "2025-02-20T00:30:00+00:00,4294967295,0,129\n"
            "2025-02-21T00:00:00+00:00,10,11,4\n");
  const auto request = mediator_.requests(MediatorRpc::SendRawMessage).back().as<generated::SendRawMessageRequest>();
  EXPECT_EQ(request.datafield(), bytes("00005100" "2f492d00" "2f4a7e80"));

  // A range given by its ends, without statuses.
  call("polyphase_intervals", {{"start_time", utc("2025-02-20T01:00:00+01:00")},
                               {"end_time", utc("2025-02-20T00:30:00+00:00")},
                               {"csv", csv.string()},
                               {"include_statuses", false}});
  EXPECT_EQ(mediator_.requests(MediatorRpc::SendRawMessage).back().as<generated::SendRawMessageRequest>().datafield(),
            bytes("00005100" "2f492d00" "2f493408"));
  EXPECT_EQ(qv_test::read_file(csv),
            "timestamp,0100010800ff,0100020800ff\n"
            "2025-02-20T00:00:00+00:00,1,2\n"
            "2025-02-20T00:30:00+00:00,4294967295,0\n"
            "2025-02-21T00:00:00+00:00,10,11\n");
}

TEST_F(MeterApiTest, PolyphaseIntervalsThatFailLeaveTheCsvFileAsItWas) {
  const qv_test::TempDir dir;
  const auto csv = dir.write("intervals.csv", "old\n");
  const ValueMap range{{"start_time", utc("2025-02-20T00:00:00+00:00")},
                       {"end_time", utc("2025-02-21T00:00:00+00:00")},
                       {"csv", csv.string()},
                       {"include_statuses", false}};
  struct Case {
    std::string reply;
    std::string message;
  };
  const std::string meter = " (meter VRM0001234, object polyphase_intervals)";
  const Case cases[] = {
      {"", "short reply: requested 4 bytes, but only 0 bytes available" + meter},
      // An interval count beyond the frame.
      {bytes("2f492d00" "0708" "01" "0100010800ff" "0002" "00" "00000001"),
       "short reply: requested 1 bytes, but only 0 bytes available" + meter},
      {bytes("2f492d00" "0708" "01" "0100010800ff" "0000" "2f492d00" "0708" "01" "0100020800ff" "0000"),
       "malformed reply: interval blocks list different channels" + meter},
  };
  for (const Case& c : cases) {
    mediator_.script(MediatorRpc::SendRawMessage, {{.payload = c.reply}});
    const MediatorClientException error = mediator_failure([&] { call("polyphase_intervals", range); });
    EXPECT_EQ(error.message(), c.message);
  }
  try {
    call("polyphase_intervals", {{"csv", csv.string()}, {"include_statuses", false}});
    ADD_FAILURE() << "no range accepted";
  } catch (const util::ValueError& error) {
    EXPECT_STREQ(error.what(), "polyphase_intervals needs a day, or a start time and an end time");
  }
  EXPECT_EQ(qv_test::read_file(csv), "old\n");
}

// A CSV file that cannot be written fails the call with the file's name and
// the reason; the file keeps what was written of it.
TEST_F(MeterApiTest, PolyphaseIntervalsThatCannotWriteNameFileAndReasonAndLeaveWhatWasWritten) {
  const qv_test::TempDir dir;
  const auto csv = dir.write("out/intervals.csv", "old content of the CSV file\n");
  const auto folder = csv.parent_path();
  for (const qv_test::FileFault& fault : qv_test::file_faults()) {
    SCOPED_TRACE(fault.name);
    mediator_.script(MediatorRpc::SendRawMessage,
                     {{.payload = bytes("2f492d00" "0708" "02" "0100010800ff" "0100020800ff" "0001"
                                        "00" "00000001" "00000002")}});
    const std::string before = qv_test::read_file(csv);
    try {
      fault.around(csv, [&] {
        call("polyphase_intervals", {{"day", utc("2025-02-20T00:00:00+00:00")},
                                     {"csv", csv.string()},
                                     {"include_statuses", true}});
      });
      ADD_FAILURE() << "the call succeeded";
    } catch (const util::OSError& error) {
      EXPECT_EQ(error.message(), fault.reason + ": '" + csv.string() + "'");
    }
    EXPECT_EQ(qv_test::read_file(csv),
              fault.leaves(before, "timestamp,0100010800ff,0100020800ff,status\n2025-02-20T00:00:00+00:00,1,2,0\n"));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  }
}

TEST_F(MeterApiTest, InfoAndListPassTheMediatorsJsonThrough) {
  mediator_.script(MediatorRpc::GetInfo, {{.payload = R"({"name": "Caf\u00e9 7", "csq": 12})"}});
  EXPECT_EQ(call("meter_info"), Value(R"({"name": "Caf\u00e9 7", "csq": 12})"));
  EXPECT_EQ(call("serial_to_name"), Value("Caf\u00e9 7"));
  EXPECT_EQ(mediator_.requests(MediatorRpc::GetInfo).back().as<generated::GetInfoRequest>().serial(), SERIAL);

  mediator_.script(MediatorRpc::GetInfo, {{.payload = "[]"}});
  EXPECT_TRUE(call("serial_to_name").is_null());
  // The JSON reader would end the answer at its NUL byte and take the first
  // document's name.
  for (const std::string& answer : {std::string("not json"), std::string("{\"name\":\"A\"}\0{\"name\":\"B\"}", 25)}) {
    mediator_.script(MediatorRpc::GetInfo, {{.payload = answer}});
    EXPECT_EQ(mediator_failure([&] { call("serial_to_name"); }).code_str(), "MALFORMED_REPLY") << answer;
  }

  mediator_.script(MediatorRpc::GetMeters, {{.payload = R"([{"serial": "A"}])"}});
  EXPECT_EQ(api_->call("meter_list", "", {{"esco", "bexo"}}), Value(R"([{"serial": "A"}])"));
  EXPECT_EQ(api_->call("meter_list", "", {{"esco", nullptr}}), Value(R"([{"serial": "A"}])"));
  const auto requests = mediator_.requests(MediatorRpc::GetMeters);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].as<generated::GetMetersRequest>().esco(), "bexo");
  EXPECT_FALSE(requests[1].as<generated::GetMetersRequest>().has_esco());
}

// Certificate settings that are wrong are no failure of a meter or of its
// answer: every command ends with their failure, before any call.
TEST_F(MeterApiTest, WrongCertificateSettingsFailEveryCommandAsThemselves) {
  const qv_test::ScopedEnv cert("MEDIATOR_CLIENT_CERT", qv_test::base64("no certificate"));
  const qv_test::ScopedEnv key("MEDIATOR_CLIENT_KEY", qv_test::base64("no key"));
  const qv_test::ScopedEnv ca("MEDIATOR_CA_CERT", qv_test::base64("no CA"));
  const std::string address = mediator_.address();
  const std::unique_ptr<MeterAPI> api(quarn_vorare_meter_api_open(address.c_str(), nullptr));
  const std::pair<const char*, const char*> commands[] = {
      {"serial_to_name", SERIAL}, {"meter_info", SERIAL}, {"csq", SERIAL}, {"meter_list", ""}};
  for (const auto& [command, serial] : commands) {
    try {
      api->call(command, serial, command == std::string("meter_list") ? ValueMap{{"esco", nullptr}} : ValueMap{});
      ADD_FAILURE() << command << ": no failure";
    } catch (const util::ValueError& error) {
      EXPECT_EQ(error.message(), "invalid mediator client certificates: MEDIATOR_CLIENT_CERT holds no PEM certificate")
          << command;
    } catch (const std::exception& error) {
      ADD_FAILURE() << command << ": " << error.what();
    }
  }
  EXPECT_TRUE(mediator_.requests().empty());
}

TEST_F(MeterApiTest, ClockDriftIsTheMetersLeadInWholeSeconds) {
  const auto now = std::chrono::floor<std::chrono::seconds>(util::DateTime::now_utc().to_utc());
  const auto meter_seconds = (now + std::chrono::seconds(100) - date::sys_days{date::year{2000} / 1 / 1}).count();
  mediator_.script(MediatorRpc::ReadElement,
                   {{.payload = bytes(fmt::format("{:08x}", static_cast<std::uint32_t>(meter_seconds)))}});
  const Value drift = call("meter_clock_drift");
  ASSERT_TRUE(drift.is_map());
  const std::int64_t seconds = drift.as_map().at("drift_seconds").as_integer();
  EXPECT_TRUE(seconds == 99 || seconds == 100) << seconds;
  const auto meter_time = util::DateTime::from_utc(now + std::chrono::seconds(100));
  EXPECT_EQ(drift.as_map().at("meter_time"), Value(meter_time.isoformat()));
  EXPECT_TRUE(drift.as_map().at("system_time").is_text());
}

TEST_F(MeterApiTest, OperationsAreFoundByCommandNameWithTheirSerialRule) {
  EXPECT_EQ(api_->takes_serial("csq"), true);
  EXPECT_EQ(api_->takes_serial("polyphase_intervals"), true);
  EXPECT_EQ(api_->takes_serial("meter_list"), false);
  EXPECT_EQ(api_->takes_serial("list"), std::nullopt);
  EXPECT_THROW(call("list"), util::KeyError);
  // Every operation of both tables is found, and no name stands in both.
  for (const auto& operation : VorarePrepayAPI::operations()) {
    EXPECT_EQ(find_operation(VorareMeterManagementAPI::operations(), operation.name), nullptr) << operation.name;
    EXPECT_EQ(api_->takes_serial(operation.name), operation.takes_serial);
  }
  for (const auto& operation : VorareMeterManagementAPI::operations()) {
    EXPECT_EQ(api_->takes_serial(operation.name), operation.takes_serial);
  }
}

TEST_F(MeterApiTest, PollerReadsWorkOnAPrepayApiOfItsOwn) {
  VorarePrepayAPI api(mediator_.address());
  mediator_.script(MediatorRpc::ReadElement, {{.payload = bytes("16")}});
  EXPECT_EQ(api.csq(SERIAL), Value(22));
  mediator_.script(MediatorRpc::ReadElement, {{.payload = "VF2.0"}});
  EXPECT_EQ(api.firmware_version(SERIAL), Value("VF2.0"));
}

TEST(MeterApiClient, IsMadeAtTheFirstCallSoAStandInReadsNoSettings) {
  const qv_test::ScopedEnv cert("MEDIATOR_CLIENT_CERT", "");
  const qv_test::ScopedEnv key("MEDIATOR_CLIENT_KEY", std::nullopt);
  const qv_test::ScopedEnv ca("MEDIATOR_CA_CERT", std::nullopt);
  VorarePrepayAPI api("127.0.0.1:1");
  // Half-configured certificates are a setting fault, not a meter failure.
  EXPECT_THROW(api.csq(SERIAL), util::ValueError);
}

TEST_F(MeterApiTest, TheToolsEntryPointLoadsByName) {
  void* library = ::dlopen(METER_API_LIBRARY, RTLD_NOW | RTLD_NODELETE);
  ASSERT_NE(library, nullptr) << ::dlerror();
  const auto open = reinterpret_cast<MeterAPIOpen>(::dlsym(library, METER_API_OPEN_SYMBOL));
  ASSERT_NE(open, nullptr) << ::dlerror();
  const std::string address = mediator_.address();
  const int level = 30;
  const std::unique_ptr<MeterAPI> api(open(address.c_str(), &level));
  mediator_.script(MediatorRpc::ReadElement, {{.payload = bytes("01")}});
  EXPECT_EQ(api->call("prepay_enabled", SERIAL, {}), Value(true));
  ::dlclose(library);
}

}  // namespace
}  // namespace quarn_vorare::mediator
