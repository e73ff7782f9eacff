#include "quarn_vorare/jobs/fleet_sync.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <limits>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include "quarn_vorare/jobs/metric_sync.hpp"
#include "quarn_vorare/util/errors.hpp"
#include "quarn_vorare/util/text.hpp"

#ifdef QV_FLEET_SYNC_PROGRAM
#include <iostream>

#include "quarn_vorare/cli/grammar/parser.hpp"
#endif

namespace quarn_vorare::jobs {

namespace {

const util::Logger& logger() {
  static const util::Logger module_logger = util::get_logger("quarn_vorare.jobs.fleet_sync", __FILE__);
  return module_logger;
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool missing(const std::optional<std::string>& value) { return !value || value->empty(); }

// The text as a whole number the way an operator writes one: blanks around it
// and a sign are allowed, nothing else is. Below 1 the pool has one worker, so
// that the run still syncs its meters; a number beyond any count stands as
// the largest one (the pool never starts more workers than meters).
std::size_t parse_max_parallel_jobs(const std::optional<std::string>& text) {
  if (missing(text)) return 15;
  std::string_view digits = util::strip_blanks(*text);
  const bool negative = digits.starts_with('-');
  if (negative || digits.starts_with('+')) digits.remove_prefix(1);
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) {
    throw util::ValueError("MAX_PARALLEL_JOBS must be a whole number, not '" + *text + "'");
  }
  if (negative) return 1;
  std::size_t jobs = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), jobs);
  if (error == std::errc::result_out_of_range) return std::numeric_limits<std::size_t>::max();
  return std::max<std::size_t>(jobs, 1);
}

FleetSyncSettings read_settings() {
  FleetSyncSettings settings;
  settings.mediator_server = env("MEDIATOR_SERVER");
  settings.supabase_url = env("SUPABASE_URL");
  settings.supabase_key = env("SUPABASE_ANON_KEY");
  settings.dravin_role_key = env("DRAVIN_ROLE_KEY");
  settings.max_parallel_jobs = parse_max_parallel_jobs(env("MAX_PARALLEL_JOBS"));
  return settings;
}

struct EnvironmentCheck {
  bool (*fails)(const FleetSyncSettings&);
  std::string_view message;
  int status;
};

constexpr std::array kEnvironmentChecks{
    EnvironmentCheck{[](const FleetSyncSettings& s) { return missing(s.supabase_url) || missing(s.supabase_key); },
                     "Environment variables SUPABASE_URL and SUPABASE_ANON_KEY not set.", 2},
    EnvironmentCheck{[](const FleetSyncSettings& s) { return missing(s.dravin_role_key); },
                     "Environment variable DRAVIN_ROLE_KEY not set.", 3},
    EnvironmentCheck{[](const FleetSyncSettings& s) { return missing(s.mediator_server); },
                     "Environment variable MEDIATOR_SERVER not set.", 4},
};

// The fields of a failure line, in the form the health routines log them.
util::Fields failure_fields(const std::exception& error) {
  util::ValueList lines;
  for (std::string& line : util::trace_lines(error)) lines.emplace_back(std::move(line));
  return {{"error", util::error_line(error)}, {"exception", std::move(lines)}};
}

util::Value optional_text(const std::optional<std::string>& text) { return text ? util::Value(*text) : util::Value(); }

// The meter rows without a second row of one meter: a meter whose serial
// changes while the list is read page by page can come again at its new
// place, and two jobs must never sync one meter at once. It keeps its first
// place.
util::ValueList once_each(util::ValueList meters) {
  std::set<std::string> seen;
  std::erase_if(meters, [&](const util::Value& meter) { return !seen.insert(meter.as_map().at("id").text()).second; });
  return meters;
}

}  // namespace

const FleetSyncSettings& fleet_sync_settings() {
  static const FleetSyncSettings settings = read_settings();
  return settings;
}

bool filter_connected(const util::ValueMap& meter) { return !meter.at("ip_address").is_null(); }

FleetSyncJob::FleetSyncJob(Arguments arguments)
    : esco(std::move(arguments.esco)),
      log(logger().bind({{"esco", optional_text(esco)}})),
      // The environment is checked before the database client below exists.
      serials((_check_environment(), std::move(arguments.serials))),
      filter_fn(std::move(arguments.filter_fn)),
      run_frequency(std::move(arguments.run_frequency)),
      supabase(util::supa_client(*fleet_sync_settings().supabase_url, *fleet_sync_settings().supabase_key,
                                 *fleet_sync_settings().dravin_role_key)) {}

void FleetSyncJob::_check_environment() const {
  for (const EnvironmentCheck& check : kEnvironmentChecks) {
    if (!check.fails(fleet_sync_settings())) continue;
    log.error(check.message);
    std::exit(check.status);
  }
}

void FleetSyncJob::run() const {
  log.info("starting ...");
  const std::string code = esco.value_or("");
  // The code is matched as text, without regard to case; when codes that
  // differ only in case match, the ESCO with the lowest id is the one.
  const util::ValueList escos =
      util::as_list(supabase.table("escos").select("id").ilike_literal("code", code).order("id").execute());
  if (escos.empty()) {
    log.error("no esco found for " + code);
    std::exit(10);
  }
  const util::Value& esco_id = escos.front().as_map().at("id");

  // Serials may repeat or be missing: the id, the row's key, settles their
  // order, so that every meter has a place of its own in the list.
  const util::ValueList meters = once_each(util::as_list(supabase.table("meter_registry")
                                                             .select("id,ip_address,serial,hardware")
                                                             .eq("esco", esco_id)
                                                             .eq("mode", "active")
                                                             .order("serial")
                                                             .order("id")
                                                             .execute()));
  log.info(std::to_string(meters.size()) + " meters found");
  if (meters.empty()) {
    log.error("no meters record found");
    std::exit(11);
  }

  std::vector<const util::ValueMap*> kept;
  for (const util::Value& meter : meters) {
    const util::ValueMap& row = meter.as_map();
    if (filter_connected(row) && (!filter_fn || (*filter_fn)(row))) kept.push_back(&row);
  }
  log.info(std::to_string(kept.size()) + " meters after filtering");

  // A fixed pool: each worker takes the next meter in list order until none
  // is left; the threads join when the pool goes out of scope. A worker
  // beyond the number of meters would find nothing to do, so none is started.
  {
    std::atomic<std::size_t> next{0};
    std::vector<std::jthread> pool;
    const std::size_t workers = std::min(kept.size(), fleet_sync_settings().max_parallel_jobs);
    for (std::size_t worker = 0; worker < workers; ++worker) {
      pool.emplace_back([&] {
        for (std::size_t i = next++; i < kept.size(); i = next++) {
          run_job(kept[i]->at("id").text(), kept[i]->at("serial").text());
        }
      });
    }
  }
  log.info("finished");
}

void FleetSyncJob::run_job(const std::string& meter_id, const std::string& /*serial*/) const {
  try {
    log.info("run_job", {{"meter_id", meter_id}});
    const FleetSyncSettings& settings = fleet_sync_settings();
    MetricSyncJob job({.meter_id = meter_id,
                       .mediator_address = *settings.mediator_server,
                       .supabase_url = *settings.supabase_url,
                       .supabase_key = *settings.supabase_key,
                       .dravin_role_key = *settings.dravin_role_key,
                       .run_frequency = run_frequency.value_or(""),
                       .use_cert_auth = false});
    job.sync();
  } catch (const std::exception& error) {
    log.error("failure occured syncing meter " + meter_id, failure_fields(error));
  }
}

}  // namespace quarn_vorare::jobs

#ifdef QV_FLEET_SYNC_PROGRAM

namespace {

using quarn_vorare::cli::grammar::ArgumentSpec;
using quarn_vorare::cli::grammar::Parser;
using quarn_vorare::util::Value;

constexpr std::array<std::string_view, 3> kFrequencies{"hourly", "daily", "12hourly"};

Value frequency(const std::string& word) {
  for (std::string_view choice : kFrequencies) {
    if (word == choice) return word;
  }
  throw quarn_vorare::util::ArgumentTypeError("invalid choice: '" + word +
                                              "' (choose from 'hourly', 'daily', '12hourly')");
}

Parser make_parser() {
  Parser parser;
  parser.add_option({"--freq"},
                    ArgumentSpec{.help = "Sync meter_metrics that have this frequency", .convert = frequency, .required = true});
  parser.add_option({"--esco"}, ArgumentSpec{.help = "Apply sync to meters in this esco only"});
  return parser;
}

std::optional<std::string> optional_text(const Value& value) {
  if (value.is_null()) return std::nullopt;
  return value.as_text();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quarn_vorare;
  // Anything the run does not handle (a bad MAX_PARALLEL_JOBS, the database
  // not answering) ends the program with its trace and status 1.
  try {
    jobs::fleet_sync_settings();
    const util::ValueMap args = make_parser().parse_args(argc, argv);
    const jobs::FleetSyncJob job({.filter_fn = std::nullopt,
                                  .run_frequency = args.at("freq").as_text(),
                                  .esco = optional_text(args.at("esco")),
                                  .serials = std::nullopt});
    job.run();
    return 0;
  } catch (const std::exception& error) {
    std::cerr << util::format_trace(error) << std::endl;
    return 1;
  }
}

#endif
