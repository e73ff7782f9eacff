#include "quarn_vorare/jobs/metric_sync.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "quarn_vorare/jobs/util.hpp"
#include "quarn_vorare/mediator/api_prepay.hpp"
#include "quarn_vorare/util/errors.hpp"
#include "quarn_vorare/util/value.hpp"

namespace quarn_vorare::jobs {

namespace {

namespace fs = std::filesystem;

const util::Logger& logger() {
  static const util::Logger module_logger = util::get_logger("quarn_vorare.jobs.metric_sync", __FILE__);
  return module_logger;
}

// The poller plug-ins are installed beside this library.
fs::path poller_folder() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&find_syncer_class), &info) == 0 || info.dli_fname == nullptr) return {};
  return fs::path(info.dli_fname).parent_path();
}

bool is_poller_plugin(const fs::path& file) {
  const std::string name = file.filename().string();
  return name.starts_with("libquarn_vorare_poll_") && file.extension() == ".so";
}

// Loads every poller plug-in of the folder, so that each registers its class.
// Only these files are ever loaded: a metric's name selects among registered
// pollers and never names a file. A plug-in stays loaded (RTLD_NODELETE) so
// the factories it registered stay valid. The folder is read and the plug-ins
// loaded once per process, by whichever worker looks a poller up first; the
// others wait for it. Reading the folder and taking the loader's lock for
// every metric of every meter cost a fleet run about a seventh of its CPU.
void load_poller_package() {
  static std::once_flag loaded;
  std::call_once(loaded, [] {
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(poller_folder(), error)) {
      if (!entry.is_regular_file(error) || !is_poller_plugin(entry.path())) continue;
      // A file that cannot be loaded contributes no member.
      ::dlopen(entry.path().c_str(), RTLD_NOW | RTLD_NODELETE);
    }
  });
}

// The fields of a failure line, in the form the health routines log them.
util::Fields failure_fields(const std::exception& error) {
  util::ValueList lines;
  for (std::string& line : util::trace_lines(error)) lines.emplace_back(std::move(line));
  return {{"error", util::error_line(error)}, {"exception", std::move(lines)}};
}

std::string read_serial(const util::Client& supabase, const std::string& meter_id) {
  const util::APIResponse response = supabase.table("meter_registry").select("serial").eq("id", meter_id).execute();
  if (util::as_list(response).empty()) throw util::Error("meter " + meter_id + " not found");
  return util::as_first_item(response).at("serial").text();
}

}  // namespace

std::optional<sync::PollerFactory> find_syncer_class(std::string_view name) {
  load_poller_package();
  const std::vector<sync::PollerFactory> members = sync::pollers_named(name);
  if (members.size() != 1) return std::nullopt;
  return members.front();
}

MetricSyncJob::MetricSyncJob(Arguments arguments)
    : meter_id(std::move(arguments.meter_id)),
      mediator_address(std::move(arguments.mediator_address)),
      supabase_url(std::move(arguments.supabase_url)),
      supabase_key(std::move(arguments.supabase_key)),
      dravin_role_key(std::move(arguments.dravin_role_key)),
      run_frequency(std::move(arguments.run_frequency)),
      supabase(util::supa_client(supabase_url, supabase_key, dravin_role_key)),
      serial(read_serial(supabase, meter_id)),
      vorare_client(std::make_unique<mediator::VorarePrepayAPI>(mediator_address)),
      log(logger().bind({{"meter_id", meter_id}, {"mediator_address", mediator_address}})) {}

MetricSyncJob::~MetricSyncJob() = default;

void MetricSyncJob::sync() {
  util::APIResponse response;
  try {
    // In the order of their names, so that a list longer than one answer is
    // read whole, page after page. Definitions of one name are alike in all
    // that the job uses, so their order among themselves changes nothing.
    response = supabase.table("meter_metrics")
                   .select("*")
                   .eq("enabled", true)
                   .eq("run_frequency", run_frequency)
                   .order("name")
                   .execute();
  } catch (const util::ConnectError& error) {
    handle_supabase_faliure(log, error);
    return;
  }
  for (const util::Value& metric : util::as_list(response)) {
    const util::Value& name = metric.as_map().at("name");
    try {
      const std::optional<sync::PollerFactory> poller_class = find_syncer_class(name.text());
      if (!poller_class) throw util::KeyError("no poller named " + name.text());
      (*poller_class)(supabase, vorare_client.get(), meter_id, serial)->sync();
    } catch (const std::exception& error) {
      log.error("failure occurred syncing metric " + name.text(), failure_fields(error));
    }
  }
}

}  // namespace quarn_vorare::jobs
