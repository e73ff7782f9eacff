/*
 * Implements the prepay API's writes and its table of named operations. Each instance holds a
 * MeterSession, either made from a mediator address and logging level or shared with the other
 * bases of one facade, and every read and write goes through it. Each row of OPERATIONS maps a
 * command name to a handler that pulls its named arguments and calls the matching method.
 * operations() hands out that table in the order it is declared.
 */
#include "quarn_vorare/mediator/api_prepay.hpp"

#include <utility>

#include "tavik_frame_protocol/encode.hpp"

namespace quarn_vorare::mediator {
namespace {

using tavik_frame_protocol::ObjectIdEnum;
using API = VorarePrepayAPI;

// Reads from_ts as a datetime and the five amounts as decimals, by the names listed in its table
// row, and returns an empty Value because the write gives nothing back.
util::Value write_tariffs(API& api, const std::string& serial, const NamedArguments& a) {
  api.tariffs_future_write(serial, a.datetime("from_ts"), a.decimal("unit_rate"), a.decimal("standing_charge"),
                           a.decimal("emergency_credit"), a.decimal("ecredit_availability"),
                           a.decimal("debt_recovery_rate"));
  return {};
}

// The third field of each row lists, separated by spaces, the named arguments its handler reads;
// an empty text means the handler needs only the serial.
constexpr MeterOperation<API> OPERATIONS[] = {
    {"firmware_version", true, "", serial_only<&API::firmware_version>},
    {"daylight_savings_correction_enabled", true, "", serial_only<&API::daylight_savings_correction_enabled>},
    {"csq", true, "", serial_only<&API::csq>},
    {"prepay_balance", true, "", serial_only<&API::prepay_balance>},
    {"prepay_enabled", true, "", serial_only<&API::prepay_enabled>},
    {"prepay_enabled_write", true, "enabled",
     [](API& api, const std::string& serial, const NamedArguments& a) {
       // Write handlers return an empty Value so that they share the read handlers' signature.
       api.prepay_enabled_write(serial, a.flag("enabled"));
       return util::Value();
     }},
    {"prepay_no_debt_recovery_when_emergency_credit_enabled", true, "",
     serial_only<&API::prepay_no_debt_recovery_when_emergency_credit_enabled>},
    {"prepay_no_standing_charge_when_power_fail_enabled", true, "",
     serial_only<&API::prepay_no_standing_charge_when_power_fail_enabled>},
    {"prepay_send_token", true, "token",
     [](API& api, const std::string& serial, const NamedArguments& a) {
       api.prepay_send_token(serial, a.text("token"));
       return util::Value();
     }},
    {"prepay_transaction_count", true, "", serial_only<&API::prepay_transaction_count>},
    {"tariffs_active_read", true, "", serial_only<&API::tariffs_active_read>},
    {"tariffs_future_read", true, "", serial_only<&API::tariffs_future_read>},
    {"tariffs_future_write", true,
     "from_ts unit_rate standing_charge emergency_credit ecredit_availability debt_recovery_rate", write_tariffs},
    {"tariffs_time_switches_element_a_or_single_read", true, "",
     serial_only<&API::tariffs_time_switches_element_a_or_single_read>},
    {"tariffs_time_switches_element_b_read", true, "", serial_only<&API::tariffs_time_switches_element_b_read>},
};

}  // namespace

// Makes a session of its own, which opens no connection until the first command.
VorarePrepayAPI::VorarePrepayAPI(std::optional<std::string> mediator_address, std::optional<int> logging_level)
    : session_(std::make_shared<MeterSession>(std::move(mediator_address), logging_level)) {}

VorarePrepayAPI::VorarePrepayAPI(std::shared_ptr<MeterSession> session) : session_(std::move(session)) {}

VorarePrepayAPI::~VorarePrepayAPI() = default;

void VorarePrepayAPI::prepay_enabled_write(const std::string& serial, bool enabled) {
  // The bool is written as the protocol's encoded flag, not as raw text.
  session().write(serial, ObjectIdEnum::prepay_enabled, tavik_frame_protocol::encode_flag(enabled));
}

void VorarePrepayAPI::prepay_send_token(const std::string& serial, const std::string& token) {
  session().write(serial, ObjectIdEnum::prepay_token, token);
}

void VorarePrepayAPI::tariffs_future_write(const std::string& serial, const util::DateTime& from_ts,
                                           const util::Decimal& unit_rate, const util::Decimal& standing_charge,
                                           const util::Decimal& emergency_credit,
                                           const util::Decimal& ecredit_availability,
                                           const util::Decimal& debt_recovery_rate) {
  // Packs the six values as one tariff block, in the same order tariffs_future_read reports them,
  // and writes it in a single call.
  const std::string payload = tavik_frame_protocol::encode_tariff_block(
      {from_ts, unit_rate, standing_charge, emergency_credit, ecredit_availability, debt_recovery_rate});
  session().write(serial, ObjectIdEnum::tariffs_future, payload);
}

// The span refers to a static constexpr array, so it stays valid for the whole program.
std::span<const MeterOperation<VorarePrepayAPI>> VorarePrepayAPI::operations() { return OPERATIONS; }

}  // namespace quarn_vorare::mediator
