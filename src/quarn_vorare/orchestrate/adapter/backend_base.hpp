// The abstract container backend: one mediator container per meter, and the
// environment and metadata every backend hands a new mediator container.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarn_vorare/orchestrate/adapter/container.hpp"

namespace quarn_vorare::orchestrate::adapter {

// A metadata key and the value it must hold.
using MetadataFilter = std::pair<std::string, std::string>;

// An ordered environment; an entry may be present with no value.
using EnvVars = std::vector<std::pair<std::string, std::optional<std::string>>>;

// An ordered map of texts.
using TextMap = std::vector<std::pair<std::string, std::string>>;

// The optional arguments of create, each with its one default.
struct CreateOptions {
  std::optional<std::int64_t> port = std::nullopt;
  std::optional<std::int64_t> additional_internal_port = std::nullopt;
  bool skip_confirm = false;
  bool use_cert_auth = false;
};

// The public operations are not virtual: a default argument on a virtual
// binds to the static type of the call, so the defaults live here once and
// every backend implements the do_ operations that they forward to. A
// backend gives destroy's force default itself, since its meaning differs.
class BackendBase {
 public:
  BackendBase() = default;
  virtual ~BackendBase() = default;
  BackendBase(const BackendBase&) = delete;
  BackendBase& operator=(const BackendBase&) = delete;

  // The first container whose metadata carries this meter_id, in any state.
  std::optional<Container> get(const std::string& meter_id);

  std::vector<Container> list(const std::optional<MetadataFilter>& metadata_filter = std::nullopt,
                              std::optional<ContainerState> status_filter = std::nullopt) {
    return do_list(metadata_filter, status_filter);
  }
  // The new container's id.
  std::string create(const std::string& cmd, const std::string& meter_id, const std::string& serial,
                     const std::string& ip_address, const CreateOptions& options = {}) {
    return do_create(cmd, meter_id, serial, ip_address, options);
  }
  void start(const std::string& id) { do_start(id); }
  void stop(const std::string& id) { do_stop(id); }
  void destroy(const std::string& id, bool force) { do_destroy(id, force); }
  // Host and port joined by a colon, or none when the meter has no mediator.
  std::optional<std::string> mediator_address(const std::string& meter_id, const std::string& serial) {
    return do_mediator_address(meter_id, serial);
  }

 protected:
  // The mediator container environment, read afresh from the process
  // environment: VORARE_HOST, MEDIATOR_INACTIVITY_SECONDS (no value when
  // unset), the SOCKS entries when all four are set, and the certificate
  // entries when use_cert_auth.
  EnvVars _env_vars(const std::string& ip_address, bool use_cert_auth) const;
  // SOCKS_HOST, SOCKS_PORT, SOCKS_USERNAME, SOCKS_PASSWORD, or none unless all
  // four are set (an empty text counts as set).
  std::optional<TextMap> _socks_dict() const;
  // MEDIATOR_SERVER_CERT, MEDIATOR_SERVER_KEY, MEDIATOR_CA_CERT; fails with
  // util::Error when any is unset.
  TextMap _certificates_dict() const;
  // meter_id, then vorare_host.
  std::map<std::string, std::string> _metadata(const std::string& meter_id, const std::string& ip_address) const;

 private:
  virtual std::vector<Container> do_list(const std::optional<MetadataFilter>& metadata_filter,
                                         std::optional<ContainerState> status_filter) = 0;
  virtual std::string do_create(const std::string& cmd, const std::string& meter_id, const std::string& serial,
                                const std::string& ip_address, const CreateOptions& options) = 0;
  virtual void do_start(const std::string& id) = 0;
  virtual void do_stop(const std::string& id) = 0;
  virtual void do_destroy(const std::string& id, bool force) = 0;
  virtual std::optional<std::string> do_mediator_address(const std::string& meter_id, const std::string& serial) = 0;
};

}  // namespace quarn_vorare::orchestrate::adapter
