// The one-meter sync job: reads the meter's serial and the enabled metrics of
// a run frequency, and runs each metric's poller in turn, so that one failed
// metric never stops the others. The fleet sync program runs one per meter.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quarn_vorare/sync/poller_base.hpp"
#include "quarn_vorare/util/logging.hpp"
#include "quarn_vorare/util/supabase.hpp"

namespace quarn_vorare::mediator {
class VorarePrepayAPI;
}

namespace quarn_vorare::jobs {

// The poller that a metric names: the one member of the poller package with
// exactly this name, or none when no member, or more than one, bears it. The
// package is the poller plug-ins installed beside this library, loaded at the
// first look-up of the process; later look-ups search the members in memory
// (a member registered since then counts), so a plug-in installed while a
// process runs is found by the next process.
std::optional<sync::PollerFactory> find_syncer_class(std::string_view name);

class MetricSyncJob {
 public:
  // Named arguments: MetricSyncJob({.meter_id = ..., .supabase_url = ...}).
  // All but mediator_address and use_cert_auth must be given.
  struct Arguments {
    std::string meter_id;
    std::string mediator_address = "0.0.0.0:50051";
    std::string supabase_url;
    std::string supabase_key;
    std::string dravin_role_key;
    std::string run_frequency;
    // Accepted for callers that pass it; the meter API client is made from
    // the mediator address alone.
    bool use_cert_auth = false;
  };

  // Reads the meter's serial; fails with util::Error "meter <id> not found"
  // when the registry has no such row, and lets every other failure through.
  explicit MetricSyncJob(Arguments arguments);
  ~MetricSyncJob();
  MetricSyncJob(const MetricSyncJob&) = delete;
  MetricSyncJob& operator=(const MetricSyncJob&) = delete;

  // Runs the enabled metrics of the job's frequency, one after another.
  void sync();

  const std::string meter_id;
  const std::string mediator_address;
  const std::string supabase_url;
  const std::string supabase_key;
  const std::string dravin_role_key;
  const std::string run_frequency;
  const util::Client supabase;
  const std::string serial;
  const std::unique_ptr<mediator::VorarePrepayAPI> vorare_client;
  // The module logger bound with meter_id and mediator_address.
  const util::Logger log;
};

}  // namespace quarn_vorare::jobs
