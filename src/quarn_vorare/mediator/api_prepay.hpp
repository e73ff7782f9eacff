// The meter API's prepay and tariff commands, and the reads the sync pollers
// make (firmware_version, daylight_savings_correction_enabled,
// tariffs_future_read, csq): each takes the meter's serial, carries the
// command out through the mediator and gives its value, or fails with a
// MediatorClientException. The pollers' fakes override the four reads.
//
// Built as the shared library quarn_vorare_api_prepay. The operator tool
// reaches it through the entry point of api_management.hpp.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "quarn_vorare/mediator/meter_session.hpp"
#include "quarn_vorare/util/datetime.hpp"
#include "quarn_vorare/util/decimal.hpp"
#include "quarn_vorare/util/value.hpp"

namespace quarn_vorare::mediator {

class VorarePrepayAPI {
 public:
  // Opens no connection; the mediator is first asked by the first command.
  explicit VorarePrepayAPI(std::optional<std::string> mediator_address = std::nullopt,
                           std::optional<int> logging_level = std::nullopt);
  // Shares `session`'s mediator client, as the bases of one facade do.
  explicit VorarePrepayAPI(std::shared_ptr<MeterSession> session);
  virtual ~VorarePrepayAPI();

  virtual util::Value firmware_version(const std::string& serial) {
    return read_object(serial, Object::firmware_version);
  }
  virtual util::Value daylight_savings_correction_enabled(const std::string& serial) {
    return read_object(serial, Object::daylight_savings_correction_enabled);
  }
  // A map of the tariff block's six values (from_ts, unit_rate,
  // standing_charge, emergency_credit, ecredit_availability,
  // debt_recovery_rate).
  virtual util::Value tariffs_future_read(const std::string& serial) {
    return read_object(serial, Object::tariffs_future);
  }
  virtual util::Value csq(const std::string& serial) { return read_object(serial, Object::csq); }

  util::Value prepay_balance(const std::string& serial) { return read_object(serial, Object::prepay_balance); }
  util::Value prepay_enabled(const std::string& serial) { return read_object(serial, Object::prepay_enabled); }
  void prepay_enabled_write(const std::string& serial, bool enabled);
  util::Value prepay_no_debt_recovery_when_emergency_credit_enabled(const std::string& serial) {
    return read_object(serial, Object::prepay_no_debt_recovery_when_emergency_credit_enabled);
  }
  util::Value prepay_no_standing_charge_when_power_fail_enabled(const std::string& serial) {
    return read_object(serial, Object::prepay_no_standing_charge_when_power_fail_enabled);
  }
  // Writes the token's characters exactly as given.
  void prepay_send_token(const std::string& serial, const std::string& token);
  util::Value prepay_transaction_count(const std::string& serial) {
    return read_object(serial, Object::prepay_transaction_count);
  }
  util::Value tariffs_active_read(const std::string& serial) { return read_object(serial, Object::tariffs_active); }
  // `from_ts` is the meter's clock time: its date and time are written as
  // given and its offset is not applied. Amounts are written exactly; one
  // the meter cannot hold exactly fails with util::ValueError.
  void tariffs_future_write(const std::string& serial, const util::DateTime& from_ts, const util::Decimal& unit_rate,
                            const util::Decimal& standing_charge, const util::Decimal& emergency_credit,
                            const util::Decimal& ecredit_availability, const util::Decimal& debt_recovery_rate);
  util::Value tariffs_time_switches_element_a_or_single_read(const std::string& serial) {
    return read_object(serial, Object::tariffs_time_switches_element_a_or_single);
  }
  util::Value tariffs_time_switches_element_b_read(const std::string& serial) {
    return read_object(serial, Object::tariffs_time_switches_element_b);
  }

  // The operations, named like their commands.
  static std::span<const MeterOperation<VorarePrepayAPI>> operations();

 protected:
  using Object = tavik_frame_protocol::ObjectIdEnum;
  MeterSession& session() { return *session_; }
  util::Value read_object(const std::string& serial, Object object) { return session_->read(serial, object); }

 private:
  std::shared_ptr<MeterSession> session_;
};

}  // namespace quarn_vorare::mediator
