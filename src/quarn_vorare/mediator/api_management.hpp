// The meter API's reads and writes of a meter's clock, readings, settings,
// logs and raw objects, and the mediator's meter info and meter list: each
// carries its command out through the mediator and gives its value, or fails
// with a MediatorClientException.
//
// Built as the shared library quarn_vorare_api_management, which also holds
// the operator tool's entry point (meter_api.hpp): extern "C"
// quarn_vorare_meter_api_open builds a MeterAPI that is a VorarePrepayAPI
// and a VorareMeterManagementAPI sharing one mediator client, and looks
// operations up in that order.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "quarn_vorare/mediator/meter_api.hpp"
#include "quarn_vorare/mediator/meter_session.hpp"
#include "quarn_vorare/util/datetime.hpp"
#include "quarn_vorare/util/value.hpp"
#include "tavik_frame_protocol/tavik_message.hpp"

namespace quarn_vorare::mediator {

class VorareMeterManagementAPI {
 public:
  // Opens no connection; the mediator is first asked by the first command.
  explicit VorareMeterManagementAPI(std::optional<std::string> mediator_address = std::nullopt,
                                    std::optional<int> logging_level = std::nullopt);
  // Shares `session`'s mediator client, as the bases of one facade do.
  explicit VorareMeterManagementAPI(std::shared_ptr<MeterSession> session);
  virtual ~VorareMeterManagementAPI();

  // The mediator's JSON texts, unread.
  std::string meter_info(const std::string& serial);
  std::string meter_list(const std::optional<std::string>& esco);
  // {"meter_time", "system_time", "drift_seconds"}: the meter's clock, this
  // machine's, and the meter's lead in whole seconds (negative: behind).
  util::Value meter_clock_drift(const std::string& serial);
  // The `name` of the meter's info; null when the info has none.
  util::Value serial_to_name(const std::string& serial);

  util::Value backlight(const std::string& serial) { return read_object(serial, Object::backlight); }
  void backlight_write(const std::string& serial, tavik_frame_protocol::TavikMessage::BacklightSettingType setting);
  util::Value clock_time_read(const std::string& serial) { return read_object(serial, Object::clock_time); }
  // Sets the meter's clock to this machine's UTC time.
  void clock_time_write(const std::string& serial);
  void daylight_savings_correction_enabled_write(const std::string& serial, bool enabled);
  // Block `log_idx` (0 newest to 9 oldest) of ten events.
  util::Value event_log(const std::string& serial, std::int64_t log_idx);
  util::Value hardware(const std::string& serial) { return read_object(serial, Object::hardware); }
  util::Value instantaneous_active_power(const std::string& serial) {
    return read_object(serial, Object::instantaneous_active_power);
  }
  util::Value instantaneous_active_power_element_a(const std::string& serial) {
    return read_object(serial, Object::instantaneous_active_power_element_a);
  }
  util::Value instantaneous_active_power_element_b(const std::string& serial) {
    return read_object(serial, Object::instantaneous_active_power_element_b);
  }
  util::Value instantaneous_voltage(const std::string& serial) {
    return read_object(serial, Object::instantaneous_voltage);
  }
  util::Value load_switch(const std::string& serial) { return read_object(serial, Object::load_switch); }
  void load_switch_write(const std::string& serial, tavik_frame_protocol::TavikMessage::LoadSwitchSettingType setting);
  // `obis`: an OBIS triplet such as "1.0.0" or an object id; a known object
  // is decoded, any other given as hex text of its bytes.
  util::Value obis_read(const std::string& serial, const std::string& obis);
  // `payload_hex`: an even number of hexadecimal digits, written as bytes.
  void obis_write(const std::string& serial, const std::string& obis, const std::string& payload_hex);
  // The half-hourly records from `timestamp` on.
  util::Value profile_log_1(const std::string& serial, const util::DateTime& timestamp);
  util::Value profile_log_2(const std::string& serial, const util::DateTime& timestamp);
  util::Value read(const std::string& serial) { return read_object(serial, Object::read); }
  util::Value read_element_a(const std::string& serial) { return read_object(serial, Object::read_element_a); }
  util::Value read_element_b(const std::string& serial) { return read_object(serial, Object::read_element_b); }
  util::Value serial_read(const std::string& serial) { return read_object(serial, Object::serial); }
  util::Value three_phase_hardware_configuration(const std::string& serial) {
    return read_object(serial, Object::three_phase_hardware_configuration);
  }
  // {"l1", "l2", "l3"}
  util::Value three_phase_instantaneous_voltage(const std::string& serial);
  // Writes the intervals of `day`, or from `start_time` to `end_time`, to
  // the CSV file `csv`, rewritten from its start once the meter answered:
  // a header "timestamp", one column per channel id (hex) and, with
  // `include_statuses`, "status"; then one row per interval.
  void polyphase_intervals(const std::string& serial, const std::optional<util::DateTime>& day,
                           const std::optional<util::DateTime>& start_time,
                           const std::optional<util::DateTime>& end_time, const std::string& csv,
                           bool include_statuses);
  util::Value three_phase_read(const std::string& serial) { return read_object(serial, Object::three_phase_read); }
  util::Value three_phase_serial(const std::string& serial) { return read_object(serial, Object::three_phase_serial); }

  // The operations, named like their commands.
  static std::span<const MeterOperation<VorareMeterManagementAPI>> operations();

 protected:
  using Object = tavik_frame_protocol::ObjectIdEnum;
  MeterSession& session() { return *session_; }
  util::Value read_object(const std::string& serial, Object object) { return session_->read(serial, object); }

 private:
  std::shared_ptr<MeterSession> session_;
};

}  // namespace quarn_vorare::mediator

extern "C" quarn_vorare::mediator::MeterAPI* quarn_vorare_meter_api_open(const char* mediator_address,
                                                                         const int* logging_level);
