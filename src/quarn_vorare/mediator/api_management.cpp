/*
 * Implements the meter management operations over a shared MeterSession: each one becomes a
 * session read, a session write, or a guarded raw client call whose reply is decoded as a protocol
 * frame. OPERATIONS maps each operation name to whether it needs a serial, its argument names and
 * an invoker that pulls those arguments from a named-argument map. VorareMeterAPIs joins the
 * prepay and management APIs on one session and dispatches by name, prepay table first. The C
 * entry point builds that object from an optional address and logging level and hands it back as a
 * raw pointer made with new.
 */
#include "quarn_vorare/mediator/api_management.hpp"

#include <chrono>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quarn_vorare/mediator/api_prepay.hpp"
#include "quarn_vorare/mediator/validation.hpp"
#include "quarn_vorare/util/errors.hpp"
#include "quarn_vorare/util/files.hpp"
#include "quarn_vorare/util/json_text.hpp"
#include "tavik_frame_protocol/encode.hpp"
#include "tavik_frame_protocol/epoch.hpp"

namespace quarn_vorare::mediator {
namespace {

using tavik_frame_protocol::FrameError;
using tavik_frame_protocol::KaitaiStream;
using tavik_frame_protocol::ObjectIdEnum;
using tavik_frame_protocol::TavikMessage;
using API = VorareMeterManagementAPI;
using Client = grpc::VorareMediatorGrpcClient;

// event_log indexes this array with what valid_event_log_idx returns; it holds ten blocks, indices
// 0 to 9 in order.
constexpr ObjectIdEnum EVENT_LOG_BLOCKS[] = {
    ObjectIdEnum::event_log_block_0, ObjectIdEnum::event_log_block_1, ObjectIdEnum::event_log_block_2,
    ObjectIdEnum::event_log_block_3, ObjectIdEnum::event_log_block_4, ObjectIdEnum::event_log_block_5,
    ObjectIdEnum::event_log_block_6, ObjectIdEnum::event_log_block_7, ObjectIdEnum::event_log_block_8,
    ObjectIdEnum::event_log_block_9,
};

// These names become the keys of the map three_phase_instantaneous_voltage returns, one session
// read per line, in l1, l2, l3 order.
constexpr std::pair<const char*, ObjectIdEnum> THREE_PHASE_VOLTAGES[] = {
    {"l1", ObjectIdEnum::three_phase_instantaneous_voltage_l1},
    {"l2", ObjectIdEnum::three_phase_instantaneous_voltage_l2},
    {"l3", ObjectIdEnum::three_phase_instantaneous_voltage_l3},
};

// The setting is named by its member name; an unknown name raises ValueError "no such setting:
// '<name>'" before any request reaches the meter.
template <class Enum>
Enum setting_named(const std::string& name) {
  const auto member = tavik_frame_protocol::member_named<Enum>(name);
  if (!member) throw util::ValueError(fmt::format("no such setting: '{}'", name));
  return *member;
}

// Asks the meter for `object` with a raw request frame and decodes the reply
// as that object's frame.
util::Value fetch(MeterSession& session, const std::string& serial, ObjectIdEnum object, const std::string& request) {
  // The raw reply is decoded as the frame of `object`, with its length taken from the reply size;
  // the decoded message is the result, and decoding runs inside the session's guard.
  return session.guarded(MeterSession::about(serial, object.name()), [&](Client& client) {
    const std::string reply = client.send_message(serial, request);
    std::istringstream bytes(reply);
    KaitaiStream io(bytes);
    TavikMessage message(reply.size(), object, io);
    message._read();
    return message.message;
  });
}

// The blocks of a reply, all over the same channels, as a CSV text.
std::string intervals_csv(const std::vector<tavik_frame_protocol::PolyphaseIntervalBlock>& blocks,
                          bool include_statuses) {
  // The header takes the first block's channel ids, written as hex text; every later block must
  // list the same ids or the whole CSV fails with FrameError.
  const auto& channels = blocks.front().channel_ids;
  std::string csv = "timestamp";
  for (const auto& channel : channels)
    csv += "," + tavik_frame_protocol::hex_text(std::string(channel.begin(), channel.end()));
  csv += include_statuses ? ",status\n" : "\n";
  for (const auto& block : blocks) {
    if (block.channel_ids != channels) throw FrameError("interval blocks list different channels");
    for (std::size_t i = 0; i < block.intervals.size(); ++i) {
      const auto& record = block.intervals[i];
      // Record i's time is the block start plus i durations, in meter epoch seconds: start 1000,
      // duration 1800 and i = 2 give 4600, which is then converted to a datetime.
      const std::int64_t seconds = block.block_start_time + static_cast<std::int64_t>(i) * block.interval_duration;
      csv += tavik_frame_protocol::tavik_epoch_seconds_to_datetime(seconds).isoformat();
      // Values follow the channel order of the header; the status column is added to both header
      // and rows only with include_statuses, so the column counts always match.
      for (const std::uint32_t value : record.channel_values) csv += fmt::format(",{}", value);
      csv += include_statuses ? fmt::format(",{}\n", record.status) : "\n";
    }
  }
  return csv;
}

// The intervals go to the file named by "csv", so the operation itself returns an empty value.
util::Value run_polyphase_intervals(API& api, const std::string& serial, const NamedArguments& a) {
  api.polyphase_intervals(serial, a.optional_datetime("day"), a.optional_datetime("start_time"),
                          a.optional_datetime("end_time"), a.text("csv"), a.flag("include_statuses"));
  return {};
}

// Each entry is name, whether it takes a serial, its argument names separated by spaces, and the
// invoker; meter_list is the only entry that takes no serial.
constexpr MeterOperation<API> OPERATIONS[] = {
    {"meter_info", true, "", serial_only<&API::meter_info>},
    {"meter_list", false, "esco",
     [](API& api, const std::string&, const NamedArguments& a) {
       // A missing esco argument reaches get_meters as an absent value.
       return util::Value(api.meter_list(a.optional_text("esco")));
     }},
    {"meter_clock_drift", true, "", serial_only<&API::meter_clock_drift>},
    {"serial_to_name", true, "", serial_only<&API::serial_to_name>},
    {"backlight", true, "", serial_only<&API::backlight>},
    {"backlight_write", true, "setting",
     [](API& api, const std::string& serial, const NamedArguments& a) {
       api.backlight_write(serial, setting_named<TavikMessage::BacklightSettingType>(a.text("setting")));
       return util::Value();
     }},
    {"clock_time_read", true, "", serial_only<&API::clock_time_read>},
    {"clock_time_write", true, "",
     [](API& api, const std::string& serial, const NamedArguments&) {
       // Writes the host's current UTC time; the caller cannot choose the time.
       api.clock_time_write(serial);
       return util::Value();
     }},
    {"daylight_savings_correction_enabled_write", true, "enabled",
     [](API& api, const std::string& serial, const NamedArguments& a) {
       api.daylight_savings_correction_enabled_write(serial, a.flag("enabled"));
       return util::Value();
     }},
    {"event_log", true, "log_idx",
     [](API& api, const std::string& serial, const NamedArguments& a) {
       return api.event_log(serial, a.integer("log_idx"));
     }},
    {"hardware", true, "", serial_only<&API::hardware>},
    {"instantaneous_active_power", true, "", serial_only<&API::instantaneous_active_power>},
    {"instantaneous_active_power_element_a", true, "", serial_only<&API::instantaneous_active_power_element_a>},
    {"instantaneous_active_power_element_b", true, "", serial_only<&API::instantaneous_active_power_element_b>},
    {"instantaneous_voltage", true, "", serial_only<&API::instantaneous_voltage>},
    {"load_switch", true, "", serial_only<&API::load_switch>},
    {"load_switch_write", true, "setting",
     [](API& api, const std::string& serial, const NamedArguments& a) {
       api.load_switch_write(serial, setting_named<TavikMessage::LoadSwitchSettingType>(a.text("setting")));
       return util::Value();
     }},
    {"obis_read", true, "obis",
     [](API& api, const std::string& serial, const NamedArguments& a) {
       return api.obis_read(serial, a.text("obis"));
     }},
    {"obis_write", true, "obis payload_hex",
     [](API& api, const std::string& serial, const NamedArguments& a) {
       api.obis_write(serial, a.text("obis"), a.text("payload_hex"));
       return util::Value();
     }},
    {"profile_log_1", true, "timestamp",
     [](API& api, const std::string& serial, const NamedArguments& a) {
       return api.profile_log_1(serial, a.datetime("timestamp"));
     }},
    {"profile_log_2", true, "timestamp",
     [](API& api, const std::string& serial, const NamedArguments& a) {
       return api.profile_log_2(serial, a.datetime("timestamp"));
     }},
    {"read", true, "", serial_only<&API::read>},
    {"read_element_a", true, "", serial_only<&API::read_element_a>},
    {"read_element_b", true, "", serial_only<&API::read_element_b>},
    {"serial_read", true, "", serial_only<&API::serial_read>},
    {"three_phase_hardware_configuration", true, "", serial_only<&API::three_phase_hardware_configuration>},
    {"three_phase_instantaneous_voltage", true, "", serial_only<&API::three_phase_instantaneous_voltage>},
    {"polyphase_intervals", true, "day start_time end_time csv include_statuses", run_polyphase_intervals},
    {"three_phase_read", true, "", serial_only<&API::three_phase_read>},
    {"three_phase_serial", true, "", serial_only<&API::three_phase_serial>},
};

// Both APIs on one mediator client: the object behind the tool's facade.
class VorareMeterAPIs final : public VorarePrepayAPI, public VorareMeterManagementAPI, public MeterAPI {
 public:
  // Both bases share one session, so prepay and management calls go through the same mediator
  // client.
  explicit VorareMeterAPIs(const std::shared_ptr<MeterSession>& session)
      : VorarePrepayAPI(session), VorareMeterManagementAPI(session) {}

  // An unknown name gives nullopt; the prepay table is searched first, so a name present in both
  // tables resolves to its prepay entry.
  std::optional<bool> takes_serial(std::string_view name) const override {
    if (const auto* operation = find_operation(VorarePrepayAPI::operations(), name)) return operation->takes_serial;
    if (const auto* operation = find_operation(VorareMeterManagementAPI::operations(), name)) {
      return operation->takes_serial;
    }
    return std::nullopt;
  }

  // The search order matches takes_serial, so both methods always pick the same entry for a name.
  util::Value call(std::string_view name, const std::string& serial, const util::ValueMap& kwargs) override {
    if (const auto* operation = find_operation(VorarePrepayAPI::operations(), name)) {
      return operation->invoke(*this, serial, kwargs);
    }
    if (const auto* operation = find_operation(VorareMeterManagementAPI::operations(), name)) {
      return operation->invoke(*this, serial, kwargs);
    }
    throw util::KeyError(fmt::format("no meter operation named '{}'", name));
  }
};

}  // namespace

// Makes a session of its own; the other constructor shares a session supplied by the caller.
VorareMeterManagementAPI::VorareMeterManagementAPI(std::optional<std::string> mediator_address,
                                                   std::optional<int> logging_level)
    : session_(std::make_shared<MeterSession>(std::move(mediator_address), logging_level)) {}

VorareMeterManagementAPI::VorareMeterManagementAPI(std::shared_ptr<MeterSession> session)
    : session_(std::move(session)) {}

VorareMeterManagementAPI::~VorareMeterManagementAPI() = default;

std::string VorareMeterManagementAPI::meter_info(const std::string& serial) {
  // Returns the info text exactly as received, without parsing; serial_to_name parses the same
  // answer.
  return session().guarded(MeterSession::about(serial, "info"),
                           [&](Client& client) { return client.get_info(serial); });
}

std::string VorareMeterManagementAPI::meter_list(const std::optional<std::string>& esco) {
  return session().guarded("the meter list", [&](Client& client) { return client.get_meters(esco); });
}

util::Value VorareMeterManagementAPI::meter_clock_drift(const std::string& serial) {
  const util::DateTime meter = session().read(serial, ObjectIdEnum::clock_time).as_datetime();
  const util::DateTime system = util::DateTime::now_utc();
  // Meter time minus system time, rounded to the nearest second: a meter at 12:00:05.6 against a
  // system clock at 12:00:00 gives 6, and a positive drift means the meter is ahead.
  const auto drift = std::chrono::round<std::chrono::seconds>(meter.to_utc() - system.to_utc());
  return util::ValueMap{{"meter_time", meter.isoformat()},
                        {"system_time", system.isoformat()},
                        {"drift_seconds", static_cast<std::int64_t>(drift.count())}};
}

util::Value VorareMeterManagementAPI::serial_to_name(const std::string& serial) {
  return session().guarded(MeterSession::about(serial, "info"), [&](Client& client) {
    // Only the reading of the answer is a malformed reply: a failure of the
    // call itself (certificate settings that are wrong) passes on as it is.
    const std::string answer = client.get_info(serial);
    // The answer may hold many keys besides the name: it is read by the
    // reader that finds repeated keys by hash, and only the name is turned
    // into a value.
    try {
      const util::JsonNode info = util::parse_json_as_written(answer);
      const util::JsonNode* name = info.find("name");
      // A missing name gives a null value and a text name its text; any other kind is dumped in
      // its written form and parsed again into a value.
      if (name == nullptr) return util::Value();
      if (name->kind == util::JsonNode::Kind::Text) return util::Value(name->text);
      return util::Value::parse_json(util::dump_json_as_written(*name));
    } catch (const nlohmann::json::exception& error) {
      // Both kinds of parse failure become a FrameError with the same prefix, so callers handle
      // one error type for a malformed reply.
      throw FrameError(fmt::format("meter info is not JSON: {}", error.what()));
    } catch (const util::ValueError& error) {
      throw FrameError(fmt::format("meter info is not JSON: {}", error.what()));
    }
  });
}

void VorareMeterManagementAPI::backlight_write(const std::string& serial, TavikMessage::BacklightSettingType setting) {
  session().write(serial, ObjectIdEnum::backlight, tavik_frame_protocol::encode_setting(setting));
}

void VorareMeterManagementAPI::clock_time_write(const std::string& serial) {
  session().write(serial, ObjectIdEnum::clock_time, tavik_frame_protocol::encode_meter_time(util::DateTime::now_utc()));
}

void VorareMeterManagementAPI::daylight_savings_correction_enabled_write(const std::string& serial, bool enabled) {
  session().write(serial, ObjectIdEnum::daylight_savings_correction_enabled,
                  tavik_frame_protocol::encode_flag(enabled));
}

util::Value VorareMeterManagementAPI::event_log(const std::string& serial, std::int64_t log_idx) {
  // The index is validated before the array lookup.
  return session().read(serial, EVENT_LOG_BLOCKS[valid_event_log_idx(log_idx)]);
}

void VorareMeterManagementAPI::load_switch_write(const std::string& serial,
                                                 TavikMessage::LoadSwitchSettingType setting) {
  session().write(serial, ObjectIdEnum::load_switch, tavik_frame_protocol::encode_setting(setting));
}

util::Value VorareMeterManagementAPI::obis_read(const std::string& serial, const std::string& obis) {
  // The OBIS text is turned into an object id, and the reply is decoded as that object.
  return session().read(serial, tavik_frame_protocol::parse_object_id(obis));
}

void VorareMeterManagementAPI::obis_write(const std::string& serial, const std::string& obis,
                                          const std::string& payload_hex) {
  const std::int64_t object = tavik_frame_protocol::parse_object_id(obis);
  // The payload hex is turned into bytes and written under the parsed object id.
  session().write(serial, object, tavik_frame_protocol::bytes_from_hex(payload_hex));
}

util::Value VorareMeterManagementAPI::profile_log_1(const std::string& serial, const util::DateTime& timestamp) {
  // A range request with a single timestamp; profile_log_2 builds its request the same way.
  return fetch(session(), serial, ObjectIdEnum::profile_log_1,
               tavik_frame_protocol::encode_range_request(ObjectIdEnum::profile_log_1, {timestamp}));
}

util::Value VorareMeterManagementAPI::profile_log_2(const std::string& serial, const util::DateTime& timestamp) {
  return fetch(session(), serial, ObjectIdEnum::profile_log_2,
               tavik_frame_protocol::encode_range_request(ObjectIdEnum::profile_log_2, {timestamp}));
}

util::Value VorareMeterManagementAPI::three_phase_instantaneous_voltage(const std::string& serial) {
  util::ValueMap voltages;
  for (const auto& [line, object] : THREE_PHASE_VOLTAGES) voltages.set(line, session().read(serial, object));
  return voltages;
}

void VorareMeterManagementAPI::polyphase_intervals(const std::string& serial, const std::optional<util::DateTime>& day,
                                                   const std::optional<util::DateTime>& start_time,
                                                   const std::optional<util::DateTime>& end_time,
                                                   const std::string& csv, bool include_statuses) {
  std::optional<util::DateTime> start = start_time;
  std::optional<util::DateTime> end = end_time;
  // A day takes precedence over start_time and end_time: a day at 15:30 +02:00 gives 00:00 +02:00
  // on that date up to 00:00 +02:00 on the next.
  if (day) {
    const date::local_days midnight{std::chrono::floor<date::days>(day->local())};
    start = util::DateTime(midnight, day->offset());
    end = util::DateTime(midnight + date::days{1}, day->offset());
  }
  // Both bounds must exist after the day step, either from the day or from both explicit times.
  if (!start || !end) throw util::ValueError("polyphase_intervals needs a day, or a start time and an end time");
  // The bounds are compared in UTC, so times with different offsets compare correctly; equal times
  // are rejected too.
  if (end->to_utc() <= start->to_utc()) {
    throw util::ValueError(fmt::format("end time {} is not after start time {}", end->isoformat(), start->isoformat()));
  }
  const std::string request =
      tavik_frame_protocol::encode_range_request(ObjectIdEnum::polyphase_intervals, {*start, *end});
  const std::string text =
      session().guarded(MeterSession::about(serial, ObjectIdEnum::polyphase_intervals.name()), [&](Client& client) {
        const std::string reply = client.send_message(serial, request);
        std::istringstream bytes(reply);
        KaitaiStream io(bytes);
        // Every block of the reply is decoded before the CSV is built, so a decode or channel
        // mismatch error leaves no partial text.
        return intervals_csv(tavik_frame_protocol::read_polyphase_interval_blocks(io, reply.size()), include_statuses);
      });
  // The file is written only after the request and the whole CSV have succeeded.
  util::write_file(csv, text);
}

std::span<const MeterOperation<VorareMeterManagementAPI>> VorareMeterManagementAPI::operations() { return OPERATIONS; }

}  // namespace quarn_vorare::mediator

// Either argument may be null, meaning absent; the logging level is read through its pointer once,
// at this call.
extern "C" quarn_vorare::mediator::MeterAPI* quarn_vorare_meter_api_open(const char* mediator_address,
                                                                         const int* logging_level) {
  using quarn_vorare::mediator::MeterSession;
  auto session =
      std::make_shared<MeterSession>(mediator_address ? std::optional<std::string>(mediator_address) : std::nullopt,
                                     logging_level ? std::optional<int>(*logging_level) : std::nullopt);
  // Made with new and returned through its MeterAPI base.
  return new quarn_vorare::mediator::VorareMeterAPIs(session);
}
