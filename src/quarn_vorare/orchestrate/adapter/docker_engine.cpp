/*
 * Implements the Docker Engine client with libcurl. Each request builds a URL from the endpoint's
 * base URL, the fixed API version and a percent-encoded query, then runs one Transfer that owns
 * its handle, header list and reply buffer. A reply of 400 or above becomes a DockerEngineError
 * carrying the engine's own message, and a transport failure becomes a ConnectionError or
 * TimeoutError. The read_* functions parse reply bodies, and any missing or mistyped field becomes
 * a single ValueError. The endpoint is derived from DOCKER_HOST and the TLS variables without
 * contacting the engine.
 */
#include "quarn_vorare/orchestrate/adapter/docker_engine.hpp"

#include <cstdlib>
#include <memory>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "quarn_vorare/util/value.hpp"

namespace quarn_vorare::orchestrate::adapter {

namespace {

using nlohmann::ordered_json;

// The API version the requests are written for; engines from 20.10 on serve it.
constexpr std::string_view kApiVersion = "/v1.41";
// Used when DOCKER_HOST is unset or empty.
constexpr std::string_view kDefaultHost = "unix:///var/run/docker.sock";
// Bounds only the connection setup; kRequestTimeoutSeconds bounds the whole exchange.
constexpr long kConnectTimeoutSeconds = 10;
// The engine answers kill and forced removal only once the process is gone.
constexpr long kRequestTimeoutSeconds = 120;

// An unset variable reads as empty text, so callers cannot tell it from one set to "".
std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// libcurl's global setup runs once per process through the function-local static. Its result is
// checked on every call, so a failed setup fails each later request too.
void init_curl_once() {
  static const CURLcode status = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (status != CURLE_OK) throw util::OSError("libcurl could not be initialised");
}

// libcurl may call this several times per reply, and the pieces are appended in order. Returning
// the full size tells libcurl that every byte was taken; any other count would abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// One exchange with the engine: the handle, the header list and the reply
// buffer that libcurl keeps pointers to while it runs.
class Transfer {
 public:
  // Every option is set before run. libcurl copies the URL, method and path texts, so the
  // temporaries passed for them may go. The body given to CURLOPT_POSTFIELDS is not copied and
  // must outlive run.
  Transfer(const EngineEndpoint& endpoint, const std::string& url, std::string_view method, std::string_view body,
           std::string_view content_type)
      : curl_(curl_easy_init()) {
    if (!curl_) throw util::OSError("libcurl could not make a request handle");
    // No "Expect: 100-continue": it only delays a body the engine always reads.
    add_header("Content-Type: " + std::string(content_type));
    add_header("Expect:");
    CURL* curl = curl_.get();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // The method is sent as given, so DELETE and POST need no method-specific option.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
    if (!endpoint.unix_socket.empty()) curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, endpoint.unix_socket.c_str());
    if (endpoint.tls_folder) {
      curl_easy_setopt(curl, CURLOPT_CAINFO, (*endpoint.tls_folder / "ca.pem").c_str());
      curl_easy_setopt(curl, CURLOPT_SSLCERT, (*endpoint.tls_folder / "cert.pem").c_str());
      curl_easy_setopt(curl, CURLOPT_SSLKEY, (*endpoint.tls_folder / "key.pem").c_str());
    }
    // A POST with no body still sends an empty body of size zero, so the request carries a
    // Content-Length of 0 rather than none.
    if (method != "GET" || !body.empty()) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers_.get());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply_);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text_);
    // Keeps libcurl from using signals for timeouts, which the header's promise that several
    // threads may share one client relies on.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Only the two schemes the endpoint can produce are allowed.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kRequestTimeoutSeconds);
  }

  // The reply body of an answer below 400 (the engine answers 304 to a start
  // of a running container); failures as the client documents.
  std::string run(const std::string& host) {
    // Blocks until the reply is complete, the transfer fails, or the 120-second limit passes.
    CURLcode result = curl_easy_perform(curl_.get());
    if (result != CURLE_OK) {
      std::string detail = error_text_[0] != '\0' ? error_text_ : curl_easy_strerror(result);
      std::string message = "Docker Engine at " + host + " did not answer: " + detail;
      if (result == CURLE_OPERATION_TIMEDOUT) throw util::TimeoutError(message);
      throw util::ConnectionError(message);
    }
    long status = 0;
    curl_easy_getinfo(curl_.get(), CURLINFO_RESPONSE_CODE, &status);
    // A 404 with {"message":"No such container: x"} becomes DockerEngineError(404, "No such
    // container: x").
    if (status >= 400) throw DockerEngineError(status, engine_message(status, reply_));
    return std::move(reply_);
  }

 private:
  void add_header(const std::string& header) {
    // curl_slist_append returns the head of the list, which is the old head once the list is
    // non-empty. The owner releases before resetting so that reset never frees the list it is
    // about to own again.
    curl_slist* list = curl_slist_append(headers_.get(), header.c_str());
    if (list == nullptr) throw std::bad_alloc();
    (void)headers_.release();
    headers_.reset(list);
  }

  struct FreeHandle {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  };
  struct FreeList {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };
  std::unique_ptr<CURL, FreeHandle> curl_;
  std::unique_ptr<curl_slist, FreeList> headers_;
  std::string reply_;
  char error_text_[CURL_ERROR_SIZE] = {};
};

// Any parse failure of the body becomes a ValueError that names the request.
ordered_json parse_reply(std::string_view what, const std::string& body) {
  try {
    return util::parse_json_text(body);
  } catch (const nlohmann::json::exception&) {
    throw util::ValueError("Docker Engine reply to " + std::string(what) + " is not JSON");
  }
}

// Runs the reading of a reply, turning a missing or mistyped field into one
// clear failure.
template <typename Read>
auto read_reply(std::string_view what, const std::string& body, Read read) {
  ordered_json reply = parse_reply(what, body);
  try {
    return read(reply);
  } catch (const nlohmann::json::exception& error) {
    throw util::ValueError("Docker Engine reply to " + std::string(what) + " is not as expected: " + error.what());
  }
}

// A null "Labels" gives an empty map. A label value that is not text throws a JSON type error,
// which read_reply turns into a ValueError.
std::map<std::string, std::string> text_map(const ordered_json& object) {
  if (object.is_null()) return {};
  return object.get<std::map<std::string, std::string>>();
}

// "unix:///run/docker.sock", "tcp://host:2375", "http://host:2375" or
// "https://host:2376", with the port the docker tools assume when none is given.
EngineEndpoint endpoint_from(std::string host, bool tls, std::optional<std::filesystem::path> tls_folder) {
  // The configured text is kept as host so that failure messages quote it unchanged.
  EngineEndpoint endpoint{host, {}, {}, std::nullopt};
  if (starts_with(host, "unix://")) {
    endpoint.unix_socket = host.substr(7);
    if (endpoint.unix_socket.empty()) throw util::ValueError("DOCKER_HOST names no socket: " + host);
    endpoint.base_url = "http://localhost";
    return endpoint;
  }
  std::string_view rest;
  for (std::string_view scheme : {"tcp://", "http://", "https://"}) {
    if (starts_with(host, scheme)) rest = std::string_view(host).substr(scheme.size());
  }
  // TLS comes either from DOCKER_TLS_VERIFY or DOCKER_CERT_PATH, or from the https scheme itself.
  tls = tls || starts_with(host, "https://");
  if (rest.empty()) throw util::ValueError("DOCKER_HOST is not a unix://, tcp:// or http(s):// address: " + host);
  std::string authority(rest.substr(0, rest.find('/')));
  std::size_t colon = authority.rfind(':');
  // The port is added only when there is none. "host" becomes "host:2375", while "[::1]" has its
  // last colon before the ']', so it becomes "[::1]:2375". "[::1]:2375" is kept as it is.
  if (colon == std::string::npos || authority.find(']', colon) != std::string::npos) {
    authority += tls ? ":2376" : ":2375";
  }
  endpoint.base_url = (tls ? "https://" : "http://") + authority;
  if (tls) endpoint.tls_folder = std::move(tls_folder);
  return endpoint;
}

}  // namespace

// The body is parsed only to look for a text "message". Any other JSON body, like a non-JSON one,
// is returned as raw text.
std::string engine_message(long status, const std::string& body) {
  try {
    const ordered_json reply = util::parse_json_text(body);
    if (reply.is_object() && reply.contains("message") && reply["message"].is_string()) return reply["message"];
  } catch (const nlohmann::json::exception&) {
    // Not JSON: the body is the message.
  }
  // An empty body, for example from a 500 reply, gives "HTTP status 500".
  if (!body.empty()) return body;
  return "HTTP status " + std::to_string(status);
}

std::vector<EngineContainer> read_container_list(const std::string& body) {
  return read_reply("GET /containers/json", body, [](const ordered_json& reply) {
    std::vector<EngineContainer> containers;
    for (const ordered_json& entry : reply) {
      // The first name listed for the container is the one used. "/mediator-1" becomes
      // "mediator-1".
      std::string name = entry.at("Names").at(0).get<std::string>();
      if (starts_with(name, "/")) name.erase(0, 1);
      containers.push_back(EngineContainer{entry.at("Id"), std::move(name), entry.at("ImageID"), entry.at("State"),
                                           text_map(entry.value("Labels", ordered_json()))});
    }
    return containers;
  });
}

std::vector<std::string> read_image_tags(const std::string& body) {
  return read_reply("GET /images/{id}/json", body, [](const ordered_json& reply) {
    const ordered_json& tags = reply.at("RepoTags");
    std::vector<std::string> found;
    // A null RepoTags gives no tags, while an absent one fails through at().
    if (tags.is_null()) return found;
    for (const ordered_json& tag : tags) {
      // The engine's stand-in for "no tag" is not a tag.
      if (tag != "<none>:<none>") found.push_back(tag);
    }
    return found;
  });
}

std::string read_container_id(std::string_view what, const std::string& body) {
  return read_reply(what, body, [](const ordered_json& reply) { return reply.at("Id").get<std::string>(); });
}

DockerEngineError::DockerEngineError(long status, std::string engine_message)
    : util::Error("Docker Engine refused the request (" + std::to_string(status) + "): " + engine_message),
      status_(status),
      engine_message_(std::move(engine_message)) {}

EngineEndpoint EngineEndpoint::from_env() {
  std::string host = env_text("DOCKER_HOST");
  if (host.empty()) host = kDefaultHost;
  std::string cert_path = env_text("DOCKER_CERT_PATH");
  // Setting DOCKER_CERT_PATH alone is enough to turn TLS on.
  bool tls = !env_text("DOCKER_TLS_VERIFY").empty() || !cert_path.empty();
  // The certificate folder falls back to $HOME/.docker, but it is used only when TLS is on.
  if (cert_path.empty()) cert_path = env_text("HOME") + "/.docker";
  return endpoint_from(std::move(host), tls, std::filesystem::path(cert_path));
}

DockerEngineClient::DockerEngineClient(EngineEndpoint endpoint) : endpoint_(std::move(endpoint)) {}

DockerEngineClient DockerEngineClient::from_env() { return DockerEngineClient(EngineEndpoint::from_env()); }

std::string DockerEngineClient::escape(std::string_view text) {
  init_curl_once();
  std::unique_ptr<char, decltype(&curl_free)> escaped(
      curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())), &curl_free);
  if (!escaped) throw std::bad_alloc();
  return escaped.get();
}

std::string DockerEngineClient::request(std::string_view method, std::string_view path, const Query& query,
                                        std::string_view body, std::string_view content_type) const {
  init_curl_once();
  std::string url = endpoint_.base_url + std::string(kApiVersion) + std::string(path);
  char separator = '?';
  // Keys and values are percent-encoded and joined with "?" first, then "&", keeping the order of
  // the query.
  for (const auto& [key, value] : query) {
    url += separator + escape(key) + "=" + escape(value);
    separator = '&';
  }
  return Transfer(endpoint_, url, method, body, content_type).run(endpoint_.host);
}

std::vector<EngineContainer> DockerEngineClient::list_containers(
    const std::vector<std::pair<std::string, std::string>>& filters) {
  ordered_json filter_map = ordered_json::object();
  // Values are grouped under their key into the engine's filter form.
  // {("label","a=b"),("label","c=d")} is sent as {"label":["a=b","c=d"]}.
  for (const auto& [key, value] : filters) filter_map[key].push_back(value);
  return read_container_list(
      request("GET", "/containers/json", {{"all", "1"}, {"filters", filter_map.dump()}}));
}

std::vector<std::string> DockerEngineClient::image_tags(const std::string& image_id) {
  return read_image_tags(request("GET", "/images/" + escape(image_id) + "/json"));
}

std::string DockerEngineClient::container_id(const std::string& id) {
  return read_container_id("GET /containers/{id}/json", request("GET", "/containers/" + escape(id) + "/json"));
}

std::string DockerEngineClient::create_container(const std::string& name, const ContainerSpec& spec) {
  ordered_json config = {
      {"Image", spec.image},
      {"Cmd", spec.cmd},
      {"Env", spec.env},
      {"Labels", spec.labels},
      {"HostConfig", {{"NetworkMode", spec.network_mode}, {"RestartPolicy", {{"Name", spec.restart_policy}}}}},
  };
  // The name goes in the query, and the container settings go in the JSON body.
  return read_container_id("POST /containers/create", request("POST", "/containers/create", {{"name", name}}, config.dump()));
}

void DockerEngineClient::start_container(const std::string& id) {
  request("POST", "/containers/" + escape(id) + "/start");
}

void DockerEngineClient::kill_container(const std::string& id) {
  request("POST", "/containers/" + escape(id) + "/kill");
}

void DockerEngineClient::remove_container(const std::string& id, bool force) {
  // The engine reads the flag as the text "true" or "false".
  request("DELETE", "/containers/" + escape(id), {{"force", force ? "true" : "false"}});
}

}  // namespace quarn_vorare::orchestrate::adapter
