// Client of the Fly Machines REST API: list, create, start, stop, get, wait
// and destroy of the machines of one Fly app. The container backend on Fly
// Machines drives it; it knows nothing of meters or mediators. Written over
// libcurl because Debian carries no client of this API.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarn_fly_machines {

using Json = nlohmann::ordered_json;

// The region of new machines when the caller names none.
inline constexpr std::string_view FLY_REGION_DEFAULT = "lhr";

// The public Machines API; the variable FLY_API_BASE_URL replaces it (a
// private gateway, or a local server in tests).
inline constexpr std::string_view FLY_API_BASE_URL_DEFAULT = "https://api.machines.dev/v1";

// The port a machine's first service exposes when create is given none.
inline constexpr std::int64_t DEFAULT_SERVICE_PORT = 50051;

// The request never got an HTTP answer (no connection, time-out, TLS), or
// the answer cannot be used: a redirect, which is never followed, or a body
// that is not JSON. An HTTP error status is not this: it comes back as a
// reply holding "error".
class TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The reply of a request from its HTTP status and body: for a status from 400
// on, the API's own {"error": ...} object or one made of the status and the
// body (a JSON body redacted); else the body's JSON (null when empty). A
// redirect (300 to 399) or a body that is not JSON fails with TransportError
// naming `request` ("GET <url>"). Every request's reply is read through it.
Json decode_reply(long status, const std::string& body, const std::string& request);

// The value with every machine environment in it redacted: of each member
// "env", at any depth, an object keeps its keys and has every value replaced
// by "[redacted]", anything else is replaced whole. A machine's environment
// carries the secrets given to create (the proxy password, the server's key
// and certificates) and replies repeat it, so a reply is redacted before any
// of it is quoted.
Json redacted(Json value);

// The optional parts of a new machine.
struct CreateOptions {
  // The port clients reach on the first service (DEFAULT_SERVICE_PORT when
  // none); the service forwards it to the same internal port.
  std::optional<std::int64_t> port;
  // A second service exposing this internal port under the same number.
  std::optional<std::int64_t> additional_internal_port;
  std::optional<std::string> name;
  // Object of texts; an entry whose value is null is left out.
  Json env_vars = Json::object();
  // Object of texts.
  Json metadata = Json::object();
  // Members merged into the top level of the request ("region").
  Json extra_config = Json::object();
};

// Every operation takes the app name first; without one it fails with
// std::invalid_argument before any request. Replies are the API's JSON as
// returned; an HTTP error status gives a JSON object holding "error". Nothing
// is logged, so the token never reaches a log.
class API {
 public:
  // base_url: none reads FLY_API_BASE_URL, else FLY_API_BASE_URL_DEFAULT.
  explicit API(std::string api_token, std::optional<std::string> base_url = std::nullopt);

  Json list(const std::optional<std::string>& app_name, const std::optional<std::string>& region = std::nullopt) const;
  Json create(const std::optional<std::string>& app_name, const std::string& image, const std::vector<std::string>& cmd,
              const CreateOptions& options = {}) const;
  Json start(const std::optional<std::string>& app_name, const std::string& machine_id) const;
  Json stop(const std::optional<std::string>& app_name, const std::string& machine_id) const;
  Json get(const std::optional<std::string>& app_name, const std::string& machine_id) const;
  // Returns once the instance is in the state, or with the API's time-out
  // reply after timeout_seconds.
  Json wait(const std::optional<std::string>& app_name, const std::string& machine_id, const std::string& instance_id,
            const std::string& state, int timeout_seconds = 60) const;
  Json destroy(const std::optional<std::string>& app_name, const std::string& machine_id, bool force = false,
               const std::optional<std::string>& region = std::nullopt) const;

  const std::string& base_url() const { return base_url_; }

 private:
  Json request(std::string_view method, const std::string& path, const Json* body, long timeout_seconds) const;

  std::string api_token_;
  std::string base_url_;
};

}  // namespace quarn_fly_machines
