/*
 * Implements the container backend on the Fly Machines API held in api. Listing fetches every
 * machine, keeps those named with the mediator prefix, then filters them by metadata and state
 * before turning each into a Container. Creating, starting, stopping and destroying go through
 * _call_api_with_retry, which retries replies carrying "error" with doubling waits. Creation can
 * first ask for confirmation on the terminal. The address helpers name the app's private host
 * directly, or look up its public or flycast address through DNS. A refused confirmation or a
 * failed lookup ends the whole process with a dedicated exit status.
 */
#include "quarn_vorare/orchestrate/adapter/fly_backend.hpp"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "quarn_vorare/orchestrate/adapter/dns_resolver.hpp"
#include "quarn_vorare/util/logging.hpp"
#include "quarn_vorare/util/text.hpp"
#include "quarn_vorare/util/value.hpp"

namespace quarn_vorare::orchestrate::adapter {
namespace {

// Gives up after five error replies in a row; this count also appears in RetryError's text.
constexpr int kAttempts = 5;
constexpr std::chrono::seconds kMinWait{1};
constexpr std::chrono::seconds kMaxWait{10};
// Only machines whose name begins with this prefix are listed, and created machines are named with
// it followed by the serial.
constexpr std::string_view kMachinePrefix = "mediator-";
// The most of a reply that a log line or a failure text quotes: a reply may
// be of any size, and each is logged again on every retry.
constexpr std::size_t kQuotedReplyBytes = 4096;

// Created on first use and shared by every later log call in this file.
const util::Logger& logger() {
  static const util::Logger module_logger = util::get_logger("quarn_vorare.orchestrate.adapter.fly_backend", __FILE__);
  return module_logger;
}

// A reply, or a part of one, as log lines, failure texts and printed lines
// quote it: as JSON, redacted, and cut to a bounded length.
std::string quoted(const Json& value) {
  // The reply is redacted before it is dumped, so the cut applies to the redacted text.
  return util::cut_text(quarn_fly_machines::redacted(value).dump(), kQuotedReplyBytes);
}

// The same, but a text as it is.
std::string text_form(const Json& value) {
  return value.is_string() ? util::cut_text(value.get<std::string>(), kQuotedReplyBytes) : quoted(value);
}

// A missing key, or a value that is not an object, throws KeyError naming the key.
const Json& member(const Json& object, const std::string& key) {
  if (!object.is_object() || !object.contains(key)) throw util::KeyError(key);
  return object[key];
}

// Throws TypeError for a non-list and IndexError for an empty list, so callers can chain it
// without checking.
const Json& first(const Json& list) {
  if (!list.is_array()) throw util::TypeError("expected a list, got " + quoted(list));
  if (list.empty()) throw util::IndexError("list index out of range");
  return list.front();
}

std::string text_member(const Json& object, const std::string& key) {
  const Json& value = member(object, key);
  if (!value.is_string()) throw util::TypeError(key + " is not text: " + quoted(value));
  return value.get<std::string>();
}

std::int64_t integer_member(const Json& object, const std::string& key) {
  const Json& value = member(object, key);
  if (!value.is_number_integer()) throw util::TypeError(key + " is not a whole number: " + quoted(value));
  return value.get<std::int64_t>();
}

// Returns the Fly text that FLY_STATUS pairs with the state.
std::string_view fly_state(ContainerState state) {
  return std::find_if(FLY_STATUS.begin(), FLY_STATUS.end(), [&](const auto& entry) { return entry.first == state; })
      ->second;
}

// Matches the Fly text against CONTAINER_STATUS and gives no value for a text it does not list.
std::optional<ContainerState> known_state(std::string_view fly_state) {
  auto found = std::find_if(CONTAINER_STATUS.begin(), CONTAINER_STATUS.end(),
                            [&](const auto& entry) { return entry.first == fly_state; });
  if (found == CONTAINER_STATUS.end()) return std::nullopt;
  return found->second;
}

// A state no Fly documentation names fails.
ContainerState container_state(const std::string& fly_state) {
  if (auto state = known_state(fly_state)) return *state;
  throw util::KeyError(fly_state);
}

// The listing's own test for a failed call: besides an error reply, a list
// or a text that carries "error".
bool holds_error(const Json& reply) {
  // A text counts as an error if "error" appears anywhere in it, while a list counts only if one
  // element equals "error".
  if (reply.is_string()) return reply.get<std::string>().find("error") != std::string::npos;
  if (reply.is_array()) return std::find(reply.begin(), reply.end(), Json("error")) != reply.end();
  return is_error_response(reply);
}

// Every value must be text; a metadata value that is a number throws TypeError.
std::map<std::string, std::string> text_map(const Json& object) {
  if (!object.is_object()) throw util::TypeError("metadata is not a map: " + quoted(object));
  std::map<std::string, std::string> texts;
  for (const auto& [key, value] : object.items()) texts[key] = text_member(object, key);
  return texts;
}

// Removes the machines that keep rejects, keeping the order of the others.
template <typename Keep>
void keep_only(std::vector<Json>& machines, Keep keep) {
  machines.erase(std::remove_if(machines.begin(), machines.end(), [&](const Json& machine) { return !keep(machine); }),
                 machines.end());
}

// {'meter_id': 'M1', 'vorare_host': '10.0.0.5'}
std::string quoted_map(const std::map<std::string, std::string>& entries) {
  std::string text = "{";
  for (const auto& [key, value] : entries) {
    if (text.size() > 1) text += ", ";
    text += "'" + key + "': '" + value + "'";
  }
  return text + "}";
}

void default_sleep(std::chrono::seconds wait) { std::this_thread::sleep_for(wait); }

// Standard output is flushed so the lines just printed are written before the process ends.
[[noreturn]] void exit_with(int status) {
  std::cout.flush();
  std::exit(status);
}

}  // namespace

// The port comes from config.services[0].ports[0].port. A missing service or port throws, and so
// does an unknown machine state.
Container to_container(const Json& machine) {
  const Json& config = member(machine, "config");
  const Json& port = first(member(first(member(config, "services")), "ports"));
  return Container(text_member(machine, "id"), text_member(machine, "name"), text_member(config, "image"),
                   integer_member(port, "port"), container_state(text_member(machine, "state")),
                   ContainerEnvironment::FLY, text_map(member(config, "metadata")));
}

// The message quotes the last reply, redacted and cut, after the five attempts.
RetryError::RetryError(Json last_reply)
    : util::Error("gave up after " + std::to_string(kAttempts) + " attempts, the last answered " + quoted(last_reply)),
      last_reply_(std::move(last_reply)) {}

// Only an object with an "error" key counts. A list or a text never does here, unlike holds_error.
bool is_error_response(const Json& response) { return response.is_object() && response.contains("error"); }

// Key and value are moved into the closure, so the filter stays valid after the caller's texts are
// gone.
MachineFilter metadata_filter_fn(std::string key, std::string value) {
  return [key = std::move(key), value = std::move(value)](const Json& machine) {
    const Json& config = member(machine, "config");
    if (!config.is_object() || !config.contains("metadata")) return false;
    const Json& metadata = config["metadata"];
    // The comparison is made as JSON, so a metadata value that is a number never equals the text
    // value.
    return metadata.is_object() && metadata.contains(key) && metadata[key] == value;
  };
}

// The region falls back to FLY_REGION_DEFAULT, private addressing defaults to on, and waits
// between retries really sleep.
FlyBackend::FlyBackend(std::string api_token, std::string dns_server, std::string image,
                       std::optional<std::string> app_name, std::optional<std::string> serial,
                       std::optional<bool> use_private_address, std::optional<std::string> region)
    : api(std::move(api_token)),
      dns_server(std::move(dns_server)),
      image(std::move(image)),
      fly_app(std::move(app_name)),
      serial(std::move(serial)),
      region(region ? std::move(*region) : std::string(quarn_fly_machines::FLY_REGION_DEFAULT)),
      use_private_address(use_private_address.value_or(true)),
      sleeper_(default_sleep) {}

// func is called again for each attempt, so it must repeat the whole API call.
Json FlyBackend::_call_api_with_retry(const std::function<Json()>& func) const {
  for (int attempt = 1;; ++attempt) {
    Json reply = func();
    if (!is_error_response(reply)) return reply;
    logger().warning("API call returned error, retrying: " + text_form(reply["error"]));
    if (attempt == kAttempts) throw RetryError(std::move(reply));
    // The wait is 1 << (attempt - 1) seconds clamped to between 1 and 10. Attempts 1 to 4 wait 1,
    // 2, 4 and 8 seconds, which is 15 seconds in total, and the fifth error throws without
    // waiting.
    sleeper_(std::clamp(std::chrono::seconds(1 << (attempt - 1)), kMinWait, kMaxWait));
  }
}

std::vector<Container> FlyBackend::do_list(const std::optional<MetadataFilter>& metadata_filter,
                                           std::optional<ContainerState> status_filter) {
  // The listing is not retried. An error reply is logged and treated as no machines rather than as
  // a failure.
  const Json reply = api.list(fly_app, region);
  if (holds_error(reply)) {
    logger().warning("failed to get machines " + quoted(reply),
                     {{"fly_app", fly_app ? util::Value(*fly_app) : util::Value()}});
    return {};
  }
  // A reply that is neither an error nor a list is a failure, not an empty listing.
  if (!reply.is_array()) throw util::TypeError("machine list is not a list: " + quoted(reply));
  std::vector<Json> machines(reply.begin(), reply.end());

  keep_only(machines, [](const Json& machine) { return text_member(machine, "name").starts_with(kMachinePrefix); });
  // A machine whose config is null cannot become a Container, so it is dropped before any later
  // step reads its config.
  keep_only(machines, [](const Json& machine) { return !member(machine, "config").is_null(); });
  if (metadata_filter) {
    const auto& [key, value] = *metadata_filter;
    logger().debug("metadata filter [('" + key + "', '" + value + "')]");
    keep_only(machines, metadata_filter_fn(key, value));
  }
  if (status_filter) {
    logger().debug("status filter [" + text(*status_filter) + "]");
    // Every machine state of the wanted container state, not only the one
    // FLY_STATUS names; a state no documentation names is not the one asked for.
    keep_only(machines,
              [&](const Json& machine) { return known_state(text_member(machine, "state")) == *status_filter; });
  }

  std::vector<Container> containers;
  for (const Json& machine : machines) containers.push_back(to_container(machine));
  return containers;
}

std::string FlyBackend::do_create(const std::string& cmd, const std::string& meter_id, const std::string& serial,
                                  const std::string& ip_address, const CreateOptions& options) {
  // Serial "S1" names the machine "mediator-S1".
  const std::string name = std::string(kMachinePrefix) + serial;
  const std::map<std::string, std::string> metadata = _metadata(meter_id, ip_address);

  if (!options.skip_confirm) {
    std::cout << "\nFly App:    " << fly_app.value_or("None") << "\nRegion:     " << region
              << "\nImage:      " << image << "\nName:       " << name << "\nMetadata:   " << quoted_map(metadata)
              << "\n\nCreate machine with these details (y/n): " << std::flush;
    std::string answer;
    // Closed input throws EOFError instead of being taken as a refusal.
    if (!std::getline(std::cin, answer)) throw util::EOFError("EOF when reading a line");
    // A terminal or a piped file may end the line with CR LF; only the line
    // end goes, the answer itself is taken as typed.
    if (!std::cin.eof() && answer.ends_with('\r')) answer.pop_back();
    // Only an exact "y" goes on. "Y", "yes" or an empty line exit the process with
    // EXIT_CREATE_REFUSED.
    if (answer != "y") {
      std::cout << "\naborting ...\n" << std::endl;
      exit_with(EXIT_CREATE_REFUSED);
    }
  }

  quarn_fly_machines::CreateOptions machine;
  machine.port = options.port;
  machine.additional_internal_port = options.additional_internal_port;
  machine.name = name;
  for (const auto& [key, value] : _env_vars(ip_address, options.use_cert_auth)) {
    // A variable with no value is sent as JSON null.
    machine.env_vars[key] = value ? Json(*value) : Json();
  }
  for (const auto& [key, value] : metadata) machine.metadata[key] = value;
  machine.extra_config = Json{{"region", region}};

  // The command is passed as a list holding one element, the whole cmd text.
  const Json reply = _call_api_with_retry([&] { return api.create(fly_app, image, {cmd}, machine); });
  logger().info("create machine response " + quoted(reply));
  // The id is logged before its type is checked, so a non-text id still appears in the log before
  // the TypeError.
  const Json& id = member(reply, "id");
  logger().info("created machine with id " + text_form(id), {{"machine_id", util::Value::from_json(id)}});
  if (!id.is_string()) throw util::TypeError("machine id is not text: " + quoted(id));
  return id.get<std::string>();
}

void FlyBackend::do_start(const std::string& id) {
  _call_api_with_retry([&] { return api.start(fly_app, id); });
}

void FlyBackend::do_stop(const std::string& id) {
  _call_api_with_retry([&] { return api.stop(fly_app, id); });
}

void FlyBackend::do_destroy(const std::string& id, bool force) {
  // Without force, the machine is stopped, then its instance_id is read and the call waits for the
  // stopped state before destroying. With force, it is destroyed directly.
  if (!force) {
    const Json stopped = _call_api_with_retry([&] { return api.stop(fly_app, id); });
    std::cout << "stop_rsp [" << id << "]: " << quoted(stopped) << std::endl;
    // The get and wait calls are made once each, without _call_api_with_retry.
    const Json machine = api.get(fly_app, id);
    const Json waited = api.wait(fly_app, id, text_member(machine, "instance_id"),
                                 std::string(fly_state(ContainerState::STOPPED)));
    std::cout << "wait_rsp [" << id << "]: " << quoted(waited) << std::endl;
  }
  const Json destroyed = _call_api_with_retry([&] { return api.destroy(fly_app, id, force, region); });
  std::cout << "destroy_rsp [" << id << "]: " << quoted(destroyed) << std::endl;
}

std::optional<std::string> FlyBackend::do_mediator_address(const std::string& meter_id, const std::string& serial) {
  // The first machine listed with this meter_id is the one used.
  const std::vector<Container> found = list(MetadataFilter{"meter_id", meter_id});
  if (found.empty()) {
    std::cout << "no match for meters with id " << meter_id << std::endl;
    return std::nullopt;
  }
  return get_app_address(found.front());
}

// Throws ValueError when the backend was built without an app name; every address helper goes
// through this check.
const std::string& FlyBackend::app_name() const {
  if (!fly_app) throw util::ValueError("the backend has no Fly app name");
  return *fly_app;
}

std::string FlyBackend::get_app_address(const Container& machine) const {
  return use_private_address ? get_private_address(machine) : get_public_address();
}

// The address is formed from the app name, PRIVATE_SUFFIX and MEDIATOR_PORT, with no DNS lookup.
std::string FlyBackend::get_private_address(const Container& /*machine*/) const {
  return app_name() + std::string(PRIVATE_SUFFIX) + ":" + std::string(MEDIATOR_PORT);
}

std::string FlyBackend::get_public_address() const {
  const std::string host = app_name() + std::string(PUBLIC_SUFFIX);
  // The lookup uses public_resolver_, not dns_server.
  DnsResolver resolver(public_resolver_);
  try {
    // The first A record returned is used, with the mediator port appended. Any failure, an empty
    // answer included, ends the process with EXIT_PUBLIC_LOOKUP_FAILED.
    return resolver.resolve(host, RecordType::A).front() + ":" + std::string(MEDIATOR_PORT);
  } catch (const std::exception& error) {
    std::cout << "\nFailed to resolve address [" << error.what() << "]\n" << std::endl;
    exit_with(EXIT_PUBLIC_LOOKUP_FAILED);
  }
}

std::string FlyBackend::get_private_flycast_ip() const {
  const std::string host = app_name() + std::string(PRIVATE_SUFFIX);
  DnsResolver resolver(dns_server);
  try {
    // Returns the first AAAA record for the private host, through dns_server and without a port.
    // Any failure ends the process with EXIT_FLYCAST_LOOKUP_FAILED.
    return resolver.resolve(host, RecordType::AAAA).front();
  } catch (const std::exception& error) {
    std::cout << "\nFailed to resolve flycast address [" << error.what() << "]\n" << std::endl;
    std::cout << "Has Wireguard been started??\n" << std::endl;
    exit_with(EXIT_FLYCAST_LOOKUP_FAILED);
  }
}

}  // namespace quarn_vorare::orchestrate::adapter
