/*
 * Reads the stored firmware version from the meter's registry row, asks the meter API for the
 * current one, and returns it as a registry update only when the two differ under
 * registry_values_equal.
 */
#include "quarn_vorare/sync/poll_firmware_version.hpp"

#include "quarn_vorare/mediator/api_prepay.hpp"
#include "quarn_vorare/util/errors.hpp"
#include "quarn_vorare/util/logging.hpp"
#include "quarn_vorare/util/supabase.hpp"

namespace quarn_vorare::sync {

namespace {

// Its own module logger: the update line carries none of the poller's bound fields.
const util::Logger& logger() {
  static const util::Logger module_logger = util::get_logger("quarn_vorare.sync.poll_firmware_version", __FILE__);
  return module_logger;
}

const PollerRegistration<PollFirmwareVersion> registration("PollFirmwareVersion");

}  // namespace

UpdatesTuple PollFirmwareVersion::fetch_metrics() {
  const util::APIResponse response =
      supabase.table("meter_registry").select("firmware_version,serial").eq("id", meter_id).execute();
  // Checked before as_first_item so that a missing row fails with a message naming the id.
  if (response.data.empty()) throw util::ValueError("Meter not found with id " + meter_id);
  const util::ValueMap row = util::as_first_item(response);
  const util::Value version = vorare_client->firmware_version(serial);
  // When the version is unchanged, nothing is returned, so no update line is logged and no
  // registry write runs.
  if (registry_values_equal(version, row.at("firmware_version"))) return UpdatesTuple(std::nullopt, std::nullopt);
  logger().info("update firmware_version", {{"new_firmware_version", version}});
  return UpdatesTuple(std::nullopt, util::ValueMap{{"firmware_version", version}});
}

}  // namespace quarn_vorare::sync
