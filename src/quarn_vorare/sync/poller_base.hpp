// What every metric poller has in common: one poll with its failure handling,
// the healthy shadow write on the main and the optional second database, and
// the changed-columns registry write. A poller supplies fetch_metrics only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_vorare/util/logging.hpp"
#include "quarn_vorare/util/supabase.hpp"
#include "quarn_vorare/util/value.hpp"

namespace quarn_vorare::mediator {
class VorarePrepayAPI;
}

namespace quarn_vorare::sync {

// The second database's settings, read from SUPABASE_URL_EXTRA,
// SUPABASE_ANON_KEY_EXTRA and DRAVIN_ROLE_KEY_EXTRA when the module is loaded;
// later changes to the environment have no effect.
struct ExtraDatabaseSettings {
  std::optional<std::string> supabase_url_extra;
  std::optional<std::string> supabase_key_extra;
  std::optional<std::string> dravin_role_key_extra;
  bool sync_extra = false;  // all three present and not empty
};
const ExtraDatabaseSettings& extra_database_settings();

// One poll's result: shadow columns, then registry columns. An absent or an
// empty map means nothing to write for that row.
struct UpdatesTuple {
  UpdatesTuple(std::optional<util::ValueMap> shadow, std::optional<util::ValueMap> registry)
      : shadow(std::move(shadow)), registry(std::move(registry)) {}

  std::optional<util::ValueMap> shadow;
  std::optional<util::ValueMap> registry;
};

class PollerBase {
 public:
  // The main database client and the meter API client belong to the job and
  // must outlive the poller; the second-database client is the poller's own.
  PollerBase(const util::Client& supabase, mediator::VorarePrepayAPI* vorare_client, std::string meter_id,
             std::string serial);
  virtual ~PollerBase() = default;
  PollerBase(const PollerBase&) = delete;
  PollerBase& operator=(const PollerBase&) = delete;

  // Polls once and writes what the poll gave: shadow columns first, then the
  // registry columns that changed.
  void sync();
  // The poll's result, or none after a failure that was recorded (unhealthy
  // mark) or logged.
  std::optional<UpdatesTuple> fetch_metrics_with_error_handling();
  virtual UpdatesTuple fetch_metrics() = 0;

 protected:
  // A copy with dates and date-times as ISO-8601 text, maps converted at every
  // depth and maps inside lists converted; other list elements stay as given.
  util::ValueMap _sanitize_props(const util::ValueMap& props) const;
  void _update_shadow(const util::ValueMap& update_props);
  void _update_registry(const util::ValueMap& update_props);

  // The module logger bound with meter_id and syncer (the poller's class name).
  const util::Logger& log() const;

  const util::Client& supabase;
  mediator::VorarePrepayAPI* vorare_client;
  const std::string meter_id;
  const std::string serial;
  const std::optional<util::Client> supabase_extra;

 private:
  mutable std::optional<util::Logger> log_;
};

// The poller package: each poller plug-in adds its class under the class's
// name when it is loaded, and the sync job finds a metric's poller by that
// name.
using PollerFactory = std::unique_ptr<PollerBase> (*)(const util::Client& supabase,
                                                      mediator::VorarePrepayAPI* vorare_client, std::string meter_id,
                                                      std::string serial);
void register_poller(std::string_view name, PollerFactory factory);
// Every factory registered under the name: none, one, or several when more
// than one plug-in claims it.
std::vector<PollerFactory> pollers_named(std::string_view name);

// Registers Poller under a name when its plug-in is loaded (a loaded plug-in
// is never unloaded, so its factory stays valid):
// `const PollerRegistration<PollSignalQuality> registration("PollSignalQuality");`
template <class Poller>
struct PollerRegistration {
  explicit PollerRegistration(std::string_view name) {
    register_poller(name,
                    [](const util::Client& supabase, mediator::VorarePrepayAPI* vorare_client, std::string meter_id,
                       std::string serial) -> std::unique_ptr<PollerBase> {
                      return std::make_unique<Poller>(supabase, vorare_client, std::move(meter_id), std::move(serial));
                    });
  }
};

// Equality of a new registry value with the stored one, as the registry write
// decides "changed": texts by characters, numbers by numeric value, null only
// equal to null, a flag only to a flag, lists element by element, maps by
// their entries whatever their order.
bool registry_values_equal(const util::Value& new_value, const util::Value& stored);

}  // namespace quarn_vorare::sync
