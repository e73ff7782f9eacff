#include "quarn_fly_machines/api.hpp"

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <utility>

#include <curl/curl.h>

namespace quarn_fly_machines {
namespace {

constexpr long kConnectTimeoutSeconds = 10;
constexpr long kRequestTimeoutSeconds = 60;
// No reply of the API nests anywhere near this deep; a deeper one would run
// the recursive JSON writer, which every reply meets (logs, failure texts),
// out of stack.
constexpr int kMaxJsonDepth = 256;
constexpr std::string_view kRedacted = "[redacted]";

struct CurlHandleDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlHandleDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

CurlHandle new_handle() {
  // curl's global set-up is not thread-safe; a function-local static runs it
  // once, before the first handle.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) throw TransportError("curl could not be initialised");
  CurlHandle handle(curl_easy_init());
  if (!handle) throw TransportError("curl could not make a handle");
  return handle;
}

size_t append_body(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

std::string escape(std::string_view text) {
  std::unique_ptr<char, decltype(&curl_free)> escaped(
      curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())), &curl_free);
  if (!escaped) throw std::bad_alloc();
  return escaped.get();
}

// App names and machine ids come from callers and from earlier replies; each
// is one path segment, so a slash or "?" in one must not reach another route,
// and neither may "." or "..", which curl and servers fold into the path.
std::string escape_segment(std::string_view text) {
  if (text == "." || text == "..") {
    std::string dots;
    for (std::size_t i = 0; i < text.size(); ++i) dots += "%2E";
    return dots;
  }
  return escape(text);
}

const std::string& require_app(const std::optional<std::string>& app_name) {
  if (!app_name) throw std::invalid_argument("no Fly app name given");
  return *app_name;
}

std::string machines_path(const std::optional<std::string>& app_name) {
  return "/apps/" + escape_segment(require_app(app_name)) + "/machines";
}

std::string machine_path(const std::optional<std::string>& app_name, const std::string& machine_id) {
  return machines_path(app_name) + "/" + escape_segment(machine_id);
}

Json service(std::int64_t port) {
  return Json{{"protocol", "tcp"}, {"internal_port", port}, {"ports", Json::array({Json{{"port", port}}})}};
}

// The machine body: the listing reads back name, config.image,
// config.metadata and the first port of the first service, so every machine
// made here carries them.
Json machine_request(const std::string& image, const std::vector<std::string>& cmd, const CreateOptions& options) {
  Json env = Json::object();
  for (const auto& [key, value] : options.env_vars.items()) {
    if (!value.is_null()) env[key] = value;
  }
  Json services = Json::array({service(options.port.value_or(DEFAULT_SERVICE_PORT))});
  if (options.additional_internal_port) services.push_back(service(*options.additional_internal_port));

  Json body = Json::object();
  if (options.name) body["name"] = *options.name;
  body["config"] = Json{{"image", image},
                        {"init", Json{{"cmd", cmd}}},
                        {"env", std::move(env)},
                        {"metadata", options.metadata},
                        {"services", std::move(services)}};
  for (const auto& [key, value] : options.extra_config.items()) body[key] = value;
  return body;
}

// The body as JSON; discarded when it is not JSON or nests deeper than
// kMaxJsonDepth.
Json parse_body(const std::string& body) {
  // nlohmann's reader takes a NUL byte as the end of its input ("[1]\0[2]"
  // would read as [1]); a raw NUL is never part of JSON text.
  if (body.find('\0') != std::string::npos) return Json(Json::value_t::discarded);
  bool too_deep = false;
  Json parsed = Json::parse(
      body,
      [&](int depth, Json::parse_event_t event, Json&) {
        // `depth` counts the containers around the one starting.
        const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
        too_deep = too_deep || (opens && depth >= kMaxJsonDepth);
        return true;
      },
      false);
  return too_deep ? Json(Json::value_t::discarded) : parsed;
}

// The text with every byte that is not UTF-8 replaced by U+FFFD: a JSON text
// must be UTF-8, or every later dump of it fails.
std::string valid_utf8(const std::string& text) {
  return Json::parse(Json(text).dump(-1, ' ', false, Json::error_handler_t::replace)).get<std::string>();
}

// An HTTP error status as a reply: the API's own {"error": ...} object when it
// sent one, else one made of the status and the body. The body goes into a
// text, where no later redaction can find the secrets of a JSON body: such a
// body is redacted first; any other (a gateway's error page) goes as it
// came, in any encoding.
Json error_reply(long status, const std::string& body) {
  Json parsed = parse_body(body);
  if (parsed.is_object() && parsed.contains("error")) return parsed;
  const std::string quoted = parsed.is_discarded() ? valid_utf8(body) : redacted(std::move(parsed)).dump();
  return Json{{"error", "HTTP " + std::to_string(status) + (body.empty() ? "" : ": " + quoted)}};
}

void redact(Json& value) {
  if (value.is_array()) {
    for (Json& element : value) redact(element);
    return;
  }
  if (!value.is_object()) return;
  for (auto& [key, member] : value.items()) {
    if (key != "env") {
      redact(member);
    } else if (member.is_object()) {
      for (auto& [name, setting] : member.items()) setting = kRedacted;
    } else {
      member = kRedacted;
    }
  }
}

}  // namespace

Json decode_reply(long status, const std::string& body, const std::string& request) {
  if (status >= 400) return error_reply(status, body);
  // A redirect is never followed (the token must not go where it points),
  // so it is no answer: taken as one, a redirect without a body would be a
  // null reply, a success that left the machine as it was.
  if (status >= 300) {
    throw TransportError(request + " answered HTTP " + std::to_string(status) + ", a redirect, which is not followed");
  }
  if (body.empty()) return Json();
  Json parsed = parse_body(body);
  if (parsed.is_discarded()) {
    throw TransportError(request + " answered HTTP " + std::to_string(status) + " with a body that is not JSON");
  }
  return parsed;
}

Json redacted(Json value) {
  redact(value);
  return value;
}

API::API(std::string api_token, std::optional<std::string> base_url) : api_token_(std::move(api_token)) {
  if (!base_url) {
    const char* from_env = std::getenv("FLY_API_BASE_URL");
    base_url = from_env != nullptr && *from_env != '\0' ? std::string(from_env) : std::string(FLY_API_BASE_URL_DEFAULT);
  }
  base_url_ = std::move(*base_url);
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

Json API::request(std::string_view method, const std::string& path, const Json* body, long timeout_seconds) const {
  CurlHandle handle = new_handle();
  CURL* curl = handle.get();
  const std::string url = base_url_ + path;
  const std::string method_text(method);
  const std::string payload = body != nullptr ? body->dump() : std::string();
  std::string reply;
  char error_text[CURL_ERROR_SIZE] = "";

  CurlList headers;
  for (const std::string& header : {"Authorization: Bearer " + api_token_, std::string("Accept: application/json"),
                                    std::string("Content-Type: application/json")}) {
    curl_slist* grown = curl_slist_append(headers.get(), header.c_str());
    if (grown == nullptr) throw std::bad_alloc();
    headers.release();
    headers.reset(grown);
  }

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  if (body != nullptr) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The bearer token travels in a header: never follow a redirect with it,
  // and only over HTTP(S).
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");

  CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) {
    throw TransportError(method_text + " " + url + " failed: " +
                         (error_text[0] != '\0' ? error_text : curl_easy_strerror(code)));
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return decode_reply(status, reply, method_text + " " + url);
}

Json API::list(const std::optional<std::string>& app_name, const std::optional<std::string>& region) const {
  std::string path = machines_path(app_name);
  if (region) path += "?region=" + escape(*region);
  return request("GET", path, nullptr, kRequestTimeoutSeconds);
}

Json API::create(const std::optional<std::string>& app_name, const std::string& image,
                 const std::vector<std::string>& cmd, const CreateOptions& options) const {
  const Json body = machine_request(image, cmd, options);
  return request("POST", machines_path(app_name), &body, kRequestTimeoutSeconds);
}

Json API::start(const std::optional<std::string>& app_name, const std::string& machine_id) const {
  return request("POST", machine_path(app_name, machine_id) + "/start", nullptr, kRequestTimeoutSeconds);
}

Json API::stop(const std::optional<std::string>& app_name, const std::string& machine_id) const {
  return request("POST", machine_path(app_name, machine_id) + "/stop", nullptr, kRequestTimeoutSeconds);
}

Json API::get(const std::optional<std::string>& app_name, const std::string& machine_id) const {
  return request("GET", machine_path(app_name, machine_id), nullptr, kRequestTimeoutSeconds);
}

Json API::wait(const std::optional<std::string>& app_name, const std::string& machine_id, const std::string& instance_id,
               const std::string& state, int timeout_seconds) const {
  const std::string path = machine_path(app_name, machine_id) + "/wait?instance_id=" + escape(instance_id) +
                           "&state=" + escape(state) + "&timeout=" + std::to_string(timeout_seconds);
  // The server holds the answer back for up to timeout_seconds.
  return request("GET", path, nullptr, timeout_seconds + kRequestTimeoutSeconds);
}

Json API::destroy(const std::optional<std::string>& app_name, const std::string& machine_id, bool force,
                  const std::optional<std::string>& region) const {
  std::string path = machine_path(app_name, machine_id) + "?force=" + (force ? "true" : "false");
  if (region) path += "&region=" + escape(*region);
  return request("DELETE", path, nullptr, kRequestTimeoutSeconds);
}

}  // namespace quarn_fly_machines
