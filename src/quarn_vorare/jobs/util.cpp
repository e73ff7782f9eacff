/*
 * Records a meter's health in its meter_shadows row and logs job failures as an error line plus
 * the trace lines of the exception. A healthy update copies the caller's properties and adds the
 * health keys to the copy; an unhealthy one writes one fixed mark to the main database and then,
 * if given, to the extra one. The environment check evaluates all three conditions up front, then
 * exits at the first that failed. Nothing here keeps state between calls.
 */
#include "quarn_vorare/jobs/util.hpp"

#include <array>
#include <cstdlib>

namespace quarn_vorare::jobs {

namespace {

// The unhealthy mark clears csq to null and carries the exception's message as the health details.
util::ValueMap unhealthy_mark(const mediator::MediatorClientException& exception) {
  return {{"health", "unhealthy"}, {"health_details", exception.message()}, {"csq", nullptr}};
}

// The update is limited by id equality, so it touches only rows whose id equals meter_id.
void write_shadow(const util::Client& supabase, std::string_view meter_id, util::ValueMap values) {
  supabase.table("meter_shadows").update(std::move(values)).eq("id", meter_id).execute();
}

// Same field shape as the jobs' own failure lines: "error" holds one line, "exception" the trace
// as a list of texts.
void log_failure(const util::Logger& logger, std::string_view event, const std::exception& error) {
  util::ValueList lines;
  for (auto& line : util::trace_lines(error)) lines.emplace_back(std::move(line));
  logger.error(event, {{"error", util::error_line(error)}, {"exception", std::move(lines)}});
}

bool missing(const std::optional<std::string>& value) { return !value || value->empty(); }

}  // namespace

util::APIResponse update_meter_shadows_when_healthy(const util::Client& supabase, std::string_view meter_id,
                                                    const util::ValueMap& update_properties) {
  // A copy, so the caller's map is never changed by the added health keys.
  util::ValueMap values = update_properties;
  values.set("health", "healthy");
  values.set("health_details", "");
  return supabase.table("meter_shadows").update(std::move(values)).eq("id", meter_id).execute();
}

void handle_meter_unhealthy_status(const util::Client& supabase, const std::optional<util::Client>& supabase_extra,
                                   const util::Logger& logger, std::string_view meter_id,
                                   const mediator::MediatorClientException& exception) {
  logger.info("updating meter_shadows.health to unhealthy");
  // The main database is written first; if that write raises, the extra database is not written at
  // all.
  write_shadow(supabase, meter_id, unhealthy_mark(exception));
  if (supabase_extra) write_shadow(*supabase_extra, meter_id, unhealthy_mark(exception));
}

void handle_mediator_unknown_failure(const util::Logger& logger, const std::exception& error) {
  log_failure(logger, "failure connecting to meter or mediator", error);
}

void handle_supabase_faliure(const util::Logger& logger, const std::exception& error) {
  log_failure(logger, "Supabase connection failure", error);
}

void check_environment_vars(const util::Logger& logger, const std::optional<std::string>& supabase_url,
                            const std::optional<std::string>& supabase_key,
                            const std::optional<std::string>& dravin_role_key,
                            const std::optional<std::string>& meter_id) {
  struct Check {
    bool failed;
    const char* line;
    int status;
  };
  // Every condition is evaluated before any exit, but the array order decides the status: with
  // both SUPABASE_URL and DRAVIN_ROLE_KEY missing, only status 1 and its line appear.
  const std::array checks{
      Check{missing(supabase_url) || missing(supabase_key),
            "Environment variables SUPABASE_URL and SUPABASE_ANON_KEY not set.", 1},
      Check{missing(dravin_role_key), "Environment variable DRAVIN_ROLE_KEY not set.", 2},
      Check{missing(meter_id), "Environment variable METER_ID not set.", 3},
  };
  // The first failing check ends the process, so later missing settings are never logged.
  for (const Check& check : checks) {
    if (!check.failed) continue;
    logger.error(check.line);
    std::exit(check.status);
  }
}

}  // namespace quarn_vorare::jobs
