// The fleet sync run: selects the active meters of an ESCO that have an IP
// address and runs one metric sync job per meter on a fixed pool of worker
// threads. Built both as a library and as the program `fleet_sync`.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quarn_vorare/util/logging.hpp"
#include "quarn_vorare/util/supabase.hpp"
#include "quarn_vorare/util/value.hpp"

namespace quarn_vorare::jobs {

// The run's settings, read from the process environment once, at the first
// use, and never again. A value is absent when its variable is unset.
struct FleetSyncSettings {
  std::optional<std::string> mediator_server;  // MEDIATOR_SERVER
  std::optional<std::string> supabase_url;     // SUPABASE_URL
  std::optional<std::string> supabase_key;     // SUPABASE_ANON_KEY
  std::optional<std::string> dravin_role_key;  // DRAVIN_ROLE_KEY
  // MAX_PARALLEL_JOBS: 15 when unset or empty, 1 for a number below 1.
  std::size_t max_parallel_jobs = 15;
};
// Fails with util::ValueError (and goes on failing) when MAX_PARALLEL_JOBS is
// not a whole number (blanks around it and a sign are allowed).
const FleetSyncSettings& fleet_sync_settings();

// True when the meter row has an IP address (an empty text counts); fails
// with util::KeyError when the row has no ip_address column.
bool filter_connected(const util::ValueMap& meter);

// A caller's choice among the meter rows (id, ip_address, serial, hardware):
// true keeps the meter.
using MeterFilter = std::function<bool(const util::ValueMap& meter)>;

class FleetSyncJob {
 public:
  struct Arguments {
    std::optional<MeterFilter> filter_fn;
    std::optional<std::string> run_frequency;
    // A case-insensitive pattern of escos.code; a run without one looks for
    // an ESCO whose code is empty.
    std::optional<std::string> esco;
    std::optional<std::vector<std::string>> serials;  // kept; no operation reads it
  };

  // Ends the process (status 2, 3 or 4) when a setting is missing, before
  // any database client is made.
  explicit FleetSyncJob(Arguments arguments = {});

  // The whole run; ends the process with status 10 when no ESCO matches and
  // 11 when the ESCO has no active meter. Returns once every meter's job has
  // finished.
  void run() const;
  // Syncs one meter and logs whatever failure that brings; `serial` is not
  // used, the metric sync job reads it from the registry.
  void run_job(const std::string& meter_id, const std::string& serial) const;
  void _check_environment() const;

  const std::optional<std::string> esco;
  const util::Logger log;
  const std::optional<std::vector<std::string>> serials;
  const std::optional<MeterFilter> filter_fn;
  const std::optional<std::string> run_frequency;
  const util::Client supabase;
};

}  // namespace quarn_vorare::jobs
