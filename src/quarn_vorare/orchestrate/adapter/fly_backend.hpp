// The container backend on Fly Machines: one mediator per meter as a machine
// of one Fly app, created behind an operator's confirmation, with retried
// API calls and the app's private or public mediator address. Built and
// driven by callers outside this system. The retries are a loop of its own:
// Debian carries no C++ retry library, and the policy is one short loop.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn_fly_machines/api.hpp"
#include "quarn_vorare/orchestrate/adapter/backend_base.hpp"
#include "quarn_vorare/orchestrate/adapter/container.hpp"
#include "quarn_vorare/util/errors.hpp"

namespace quarn_vorare::orchestrate::adapter {

using Json = quarn_fly_machines::Json;

// The Fly machine state of each container state: what the state filter of
// a listing asks for, and what destroy waits for.
inline constexpr std::array<std::pair<ContainerState, std::string_view>, 7> FLY_STATUS{{
    {ContainerState::STARTED, "started"},
    {ContainerState::STARTING, "starting"},
    {ContainerState::STOPPED, "stopped"},
    {ContainerState::STOPPING, "stopping"},
    {ContainerState::REMOVING, "destroying"},
    {ContainerState::CREATED, "created"},
    {ContainerState::FAILED, "failed"},
}};
// The container state of every machine state Fly documents, at the nearest
// state: a machine being updated or replaced comes back up with its new
// configuration, a suspended one serves nothing until it is started again,
// and one that failed to launch is on its way to being destroyed. Each
// state of FLY_STATUS maps back to its own container state.
inline constexpr std::array<std::pair<std::string_view, ContainerState>, 17> CONTAINER_STATUS{{
    {"started", ContainerState::STARTED},
    {"stopped", ContainerState::STOPPED},
    {"stopping", ContainerState::STOPPING},
    {"starting", ContainerState::STARTING},
    {"destroying", ContainerState::REMOVING},
    {"created", ContainerState::CREATED},
    {"failed", ContainerState::FAILED},
    {"creating", ContainerState::CREATED},
    {"restarting", ContainerState::STARTING},
    {"updating", ContainerState::STARTING},
    {"replacing", ContainerState::STARTING},
    {"suspending", ContainerState::STOPPING},
    {"suspended", ContainerState::STOPPED},
    {"launch_failed", ContainerState::FAILED},
    {"destroyed", ContainerState::REMOVING},
    {"replaced", ContainerState::REMOVING},
    {"migrated", ContainerState::REMOVING},
}};

// The mediator's port in every address.
inline constexpr std::string_view MEDIATOR_PORT = "50051";
// An app's name followed by this is its host name on Fly's private network.
inline constexpr std::string_view PRIVATE_SUFFIX = ".flycast";
// An app's name followed by this is its public host name.
inline constexpr std::string_view PUBLIC_SUFFIX = ".fly.dev";
// The only name server asked for an app's public address.
inline constexpr std::string_view PUBLIC_RESOLVER = "8.8.8.8";

// Process exit statuses.
inline constexpr int EXIT_CREATE_REFUSED = 1;
inline constexpr int EXIT_FLYCAST_LOOKUP_FAILED = 10;
inline constexpr int EXIT_PUBLIC_LOOKUP_FAILED = 11;

// Every attempt of a retried API call answered with an error reply.
class RetryError : public util::Error {
 public:
  explicit RetryError(Json last_reply);
  std::string_view kind() const noexcept override { return "RetryError"; }
  const Json& last_reply() const { return last_reply_; }

 private:
  Json last_reply_;
};

// True exactly for a JSON object holding the key "error", whatever its value.
bool is_error_response(const Json& response);

// One machine of a listing as a container: its id, name, image, first port,
// state and metadata. Fails with util::KeyError, util::TypeError or
// util::IndexError when the machine lacks one of them or has it in another form.
Container to_container(const Json& machine);

using MachineFilter = std::function<bool(const Json& machine)>;

// A predicate over one listed machine: its config's metadata holds key with
// value. The machine must have a config (fails with util::KeyError if not).
MachineFilter metadata_filter_fn(std::string key, std::string value);

class FlyBackend : public BackendBase {
 public:
  using Sleeper = std::function<void(std::chrono::seconds)>;

  // The token goes to the API client only. region defaults to
  // FLY_REGION_DEFAULT, use_private_address to true.
  FlyBackend(std::string api_token, std::string dns_server, std::string image,
             std::optional<std::string> app_name = std::nullopt, std::optional<std::string> serial = std::nullopt,
             std::optional<bool> use_private_address = std::nullopt,
             std::optional<std::string> region = std::nullopt);

  using BackendBase::destroy;
  // Without force the machine is stopped and waited for before it is removed.
  void destroy(const std::string& id) { destroy(id, false); }

  // Calls func until it answers with something other than an error reply:
  // five attempts, 1, 2, 4 and 8 seconds apart, a warning per error reply,
  // then RetryError. Failures raised by func pass at once.
  Json _call_api_with_retry(const std::function<Json()>& func) const;

  // The mediator address of the app; machine is not read.
  std::string get_app_address(const Container& machine) const;
  // The app's first public IPv4 address and the mediator port, through
  // PUBLIC_RESOLVER; a failed look-up prints why and ends the process with
  // EXIT_PUBLIC_LOOKUP_FAILED.
  std::string get_public_address() const;
  // The app's private host name and the mediator port, without a look-up.
  std::string get_private_address(const Container& machine) const;
  // The app's first flycast IPv6 address through dns_server, bare; a failed
  // look-up prints why and ends the process with EXIT_FLYCAST_LOOKUP_FAILED.
  std::string get_private_flycast_ip() const;

  // Seams for tests: the waits between attempts, and the public resolver.
  void set_sleeper(Sleeper sleeper) { sleeper_ = std::move(sleeper); }
  void set_public_resolver(std::string address) { public_resolver_ = std::move(address); }

  const quarn_fly_machines::API api;
  const std::string dns_server;
  const std::string image;
  const std::optional<std::string> fly_app;
  const std::optional<std::string> serial;
  const std::string region;
  const bool use_private_address;

 private:
  std::vector<Container> do_list(const std::optional<MetadataFilter>& metadata_filter,
                                 std::optional<ContainerState> status_filter) override;
  std::string do_create(const std::string& cmd, const std::string& meter_id, const std::string& serial,
                        const std::string& ip_address, const CreateOptions& options) override;
  void do_start(const std::string& id) override;
  void do_stop(const std::string& id) override;
  void do_destroy(const std::string& id, bool force) override;
  std::optional<std::string> do_mediator_address(const std::string& meter_id, const std::string& serial) override;

  // Host names need an app; fails with util::ValueError without one.
  const std::string& app_name() const;

  Sleeper sleeper_;
  std::string public_resolver_{PUBLIC_RESOLVER};
};

}  // namespace quarn_vorare::orchestrate::adapter
