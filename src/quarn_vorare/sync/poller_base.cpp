/*
 * Holds the shared poller machinery: a mutex-guarded list of named factories that plug-ins fill
 * while loading and jobs search, the second-database settings read once from the environment, and
 * PollerBase. sync runs fetch_metrics through the error handler. It then writes the sanitized
 * shadow map to the main database and, unless that write hit a connection error, to the second
 * one. Last it writes the registry columns that registry_values_equal finds changed.
 */
#include "quarn_vorare/sync/poller_base.hpp"

#include <cxxabi.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "quarn_vorare/jobs/util.hpp"
#include "quarn_vorare/mediator/mediator_client_exception.hpp"

namespace quarn_vorare::sync {

namespace {

const util::Logger& logger() {
  static const util::Logger module_logger = util::get_logger("quarn_vorare.sync.poller_base", __FILE__);
  return module_logger;
}

// An unset variable gives none, while a set but empty one gives an empty string, which present
// still treats as absent.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool present(const std::optional<std::string>& value) { return value && !value->empty(); }

// The settings are taken when the library is loaded, as the sync run expects,
// not at the first poller that happens to need them.
[[maybe_unused]] const ExtraDatabaseSettings& settings_at_load = extra_database_settings();

// The name of a poller's own class, without its namespaces.
std::string class_name(const std::type_info& type) {
  // Demangles the type name, falling back to the raw name when demangling fails, then keeps the
  // text after the last "::", so quarn_vorare::sync::PollSignalQuality gives PollSignalQuality.
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                        &std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  const auto last = name.rfind("::");
  return last == std::string::npos ? name : name.substr(last + 2);
}

bool is_number(const util::Value& value) { return value.is_integer() || value.is_real() || value.is_decimal(); }

// Precondition: value is a number, and a real value is finite, which numbers_equal checks before
// it calls this.
util::Decimal decimal_of(const util::Value& value) {
  if (value.is_decimal()) return value.as_decimal();
  if (value.is_integer()) return util::Decimal(value.as_integer());
  return *util::Decimal::parse(util::real_text(value.as_real()));
}

// Mixed kinds compare through Decimal, a real taken at its shortest text (the
// form the database's JSON gave): 12.50 equals 12.5, and a large integer never
// equals a real that only rounds to it.
bool numbers_equal(const util::Value& a, const util::Value& b) {
  // Same-kind pairs compare directly, so two reals compare as doubles and a NaN never equals
  // itself.
  if (a.is_integer() && b.is_integer()) return a.as_integer() == b.as_integer();
  if (a.is_real() && b.is_real()) return a.as_real() == b.as_real();
  const auto finite = [](const util::Value& v) { return !v.is_real() || std::isfinite(v.as_real()); };
  // A mixed pair that holds an infinite or NaN real is unequal; otherwise, for example, integer 3
  // and real 3.0 both become Decimal 3 and compare equal.
  return finite(a) && finite(b) && decimal_of(a) == decimal_of(b);
}

bool maps_equal(const util::ValueMap& a, const util::ValueMap& b) {
  // With equal sizes, finding every key of a in b with an equal value covers all of b too, so
  // entry order does not matter.
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    if (!b.contains(key) || !registry_values_equal(value, b.at(key))) return false;
  }
  return true;
}

bool lists_equal(const util::ValueList& a, const util::ValueList& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!registry_values_equal(a[i], b[i])) return false;
  }
  return true;
}

struct Registry {
  std::mutex mutex;
  std::vector<std::pair<std::string, PollerFactory>> pollers;
};

// Plug-ins register while they are loaded, possibly while jobs look pollers up.
Registry& registry() {
  // The function-local static is built on the first call, so plug-in registrations that run during
  // static initialization of other files never meet an unconstructed registry.
  static Registry pollers;
  return pollers;
}

}  // namespace

void register_poller(std::string_view name, PollerFactory factory) {
  Registry& all = registry();
  std::lock_guard lock(all.mutex);
  all.pollers.emplace_back(std::string(name), factory);
}

std::vector<PollerFactory> pollers_named(std::string_view name) {
  Registry& all = registry();
  std::lock_guard lock(all.mutex);
  std::vector<PollerFactory> found;
  for (const auto& [registered, factory] : all.pollers) {
    if (registered == name) found.push_back(factory);
  }
  return found;
}

const ExtraDatabaseSettings& extra_database_settings() {
  // Built once, and safely across threads under the language's rule for local statics;
  // settings_at_load forces this at load time.
  static const ExtraDatabaseSettings settings = [] {
    ExtraDatabaseSettings read;
    read.supabase_url_extra = env_text("SUPABASE_URL_EXTRA");
    read.supabase_key_extra = env_text("SUPABASE_ANON_KEY_EXTRA");
    read.dravin_role_key_extra = env_text("DRAVIN_ROLE_KEY_EXTRA");
    read.sync_extra =
        present(read.supabase_url_extra) && present(read.supabase_key_extra) && present(read.dravin_role_key_extra);
    return read;
  }();
  return settings;
}

bool registry_values_equal(const util::Value& new_value, const util::Value& stored) {
  // Numbers are checked before kinds, so an integer and a decimal or real of the same value count
  // as unchanged; any other kind mismatch, such as null against text, counts as a change.
  if (is_number(new_value) && is_number(stored)) return numbers_equal(new_value, stored);
  if (new_value.kind() != stored.kind()) return false;
  if (new_value.is_list()) return lists_equal(new_value.as_list(), stored.as_list());
  if (new_value.is_map()) return maps_equal(new_value.as_map(), stored.as_map());
  return new_value == stored;
}

PollerBase::PollerBase(const util::Client& supabase, mediator::VorarePrepayAPI* vorare_client, std::string meter_id,
                       std::string serial)
    : supabase(supabase),
      vorare_client(vorare_client),
      meter_id(std::move(meter_id)),
      serial(std::move(serial)),
      supabase_extra([]() -> std::optional<util::Client> {
        // Each poller builds its own second-database client when all three settings are present;
        // the dereferences rely on sync_extra, which is true only then.
        const ExtraDatabaseSettings& extra = extra_database_settings();
        if (!extra.sync_extra) return std::nullopt;
        return util::supa_client(*extra.supabase_url_extra, *extra.supabase_key_extra, *extra.dravin_role_key_extra);
      }()) {}

const util::Logger& PollerBase::log() const {
  // Bound on first use: only then does the object know its own class.
  if (!log_) log_ = logger().bind({{"meter_id", meter_id}, {"syncer", class_name(typeid(*this))}});
  return *log_;
}

void PollerBase::sync() {
  const std::optional<UpdatesTuple> updates = fetch_metrics_with_error_handling();
  if (!updates) return;
  // Shadow first, then registry; an absent or empty map sends no query, so a poller that returns
  // both parts absent touches neither database.
  if (updates->shadow && !updates->shadow->empty()) _update_shadow(*updates->shadow);
  if (updates->registry && !updates->registry->empty()) _update_registry(*updates->registry);
}

std::optional<UpdatesTuple> PollerBase::fetch_metrics_with_error_handling() {
  // Catch order matters: meter-client errors are listed first so they take the unhealthy path with
  // both database clients; other standard exceptions are only logged, and anything not derived
  // from std::exception leaves sync uncaught.
  try {
    return fetch_metrics();
  } catch (const mediator::MediatorClientException& error) {
    jobs::handle_meter_unhealthy_status(supabase, supabase_extra, log(), meter_id, error);
  } catch (const std::exception& error) {
    jobs::handle_mediator_unknown_failure(log(), error);
  }
  return std::nullopt;
}

util::ValueMap PollerBase::_sanitize_props(const util::ValueMap& props) const {
  util::ValueMap sanitized;
  for (const auto& [key, value] : props) {
    // Recursion handles maps nested to any depth; a list inside a list is copied unchanged, dates
    // included.
    switch (value.kind()) {
      case util::Value::Kind::Date:
        sanitized.set(key, value.as_date().isoformat());
        break;
      case util::Value::Kind::DateTime:
        sanitized.set(key, value.as_datetime().isoformat());
        break;
      case util::Value::Kind::Map:
        sanitized.set(key, _sanitize_props(value.as_map()));
        break;
      case util::Value::Kind::List: {
        util::ValueList list;
        list.reserve(value.as_list().size());
        for (const util::Value& item : value.as_list()) {
          list.push_back(item.is_map() ? util::Value(_sanitize_props(item.as_map())) : item);
        }
        sanitized.set(key, std::move(list));
        break;
      }
      default:
        sanitized.set(key, value);
    }
  }
  return sanitized;
}

void PollerBase::_update_shadow(const util::ValueMap& update_props) {
  log().info("update shadow props", {{"meter_id", meter_id}, {"update_props", update_props}});
  const util::ValueMap sanitized = _sanitize_props(update_props);
  try {
    jobs::update_meter_shadows_when_healthy(supabase, meter_id, sanitized);
  } catch (const util::ConnectError& error) {
    // A connection failure on the main database ends the write here, so the second database is not
    // tried either; other exceptions propagate out of sync.
    jobs::handle_supabase_faliure(log(), error);
    return;
  }
  // supabase_extra is set only when sync_extra held at construction, so both tests agree; a
  // failure on the second database is only logged and never stops the poll.
  if (!extra_database_settings().sync_extra || !supabase_extra) return;
  try {
    jobs::update_meter_shadows_when_healthy(*supabase_extra, meter_id, sanitized);
  } catch (const util::ConnectError& error) {
    log().error("Supabase connection failure on extra supabase handle, skipping ...",
                {{"error", util::error_line(error)}});
  }
}

void PollerBase::_update_registry(const util::ValueMap& update_props) {
  log().info("update registry props", {{"meter_id", meter_id}, {"update_props", update_props}});
  const util::ValueMap sanitized = _sanitize_props(update_props);
  std::string columns;
  // Builds the select list from the sanitized keys: a single key firmware_version gives
  // "firmware_version", and more keys are joined by single commas with no spaces.
  for (const auto& [key, value] : sanitized) columns += (columns.empty() ? "" : ",") + key;
  try {
    const util::APIResponse query_result =
        supabase.table("meter_registry").select(columns).eq("id", meter_id).execute();
    const util::ValueMap current_record = util::as_first_item(query_result);
    util::ValueMap modified_or_new;
    for (const auto& [key, stored] : current_record) {
      // The row holds only the selected columns, which are exactly the sanitized keys, so this
      // lookup finds each one; because the sanitized value is used, a new date is compared in its
      // text form.
      const util::Value& new_value = sanitized.at(key);
      if (registry_values_equal(new_value, stored)) {
        log().info("value unchanged, skipping ...", {{"key", key}, {"value", stored}});
        continue;
      }
      log().info("value update", {{"key", key}, {"old_value", stored}, {"new_value", new_value}});
      modified_or_new.set(key, new_value);
    }
    // When every column is unchanged, no update query is sent.
    if (modified_or_new.empty()) return;
    const util::APIResponse update_result =
        supabase.table("meter_registry").update(std::move(modified_or_new)).eq("id", meter_id).execute();
    log().info("updated meter_registry", {{"update_result", update_result.data}});
  } catch (const util::ConnectError& error) {
    // A connection failure on either query is handled once here and is not retried.
    jobs::handle_supabase_faliure(log(), error);
  }
}

}  // namespace quarn_vorare::sync
