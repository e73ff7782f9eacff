#include "quarn_vorare/util/supabase.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "quarn_vorare/util/errors.hpp"

namespace quarn_vorare::util {

struct QueryBuilder::Connection {
  std::string url;
  std::string anon_key;
  std::string role_key;
};

namespace {

// A service that does not take the connection within the connect time-out
// counts as unreachable (the connection error); no query may hold a sync
// worker for longer than the request time-out.
constexpr long kConnectTimeoutMs = 10'000;
constexpr long kRequestTimeoutMs = 60'000;
constexpr std::size_t kReplyExcerpt = 300;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

void append_header(HeaderList& headers, const std::string& line) {
  curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
  if (grown == nullptr) throw Error("out of memory building request headers");
  headers.release();
  headers.reset(grown);
}

// Every name and value goes into the URL percent-encoded, so text from an
// operator (an ESCO code holding "&", ",", "%" or blanks) can never add a
// parameter or change a filter.
std::string escape(CURL* handle, std::string_view text) {
  char* escaped = curl_easy_escape(handle, text.data(), static_cast<int>(text.size()));
  if (escaped == nullptr) throw Error("out of memory encoding a query");
  std::string result(escaped);
  curl_free(escaped);
  return result;
}

// A filter operand as PostgREST reads it.
std::string operand_text(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Text:
      return value.as_text();
    case Value::Kind::Flag:
      return value.as_flag() ? "true" : "false";
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Date:
      return value.as_date().isoformat();
    case Value::Kind::DateTime:
      return value.as_datetime().isoformat();
    default:
      return value.text();
  }
}

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

bool is_connect_failure(CURL* handle, CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return true;
    case CURLE_OPERATION_TIMEDOUT: {
      // A time-out before the connection stood is a connect time-out.
      curl_off_t connect_time = 0;
      curl_easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connect_time);
      return connect_time == 0;
    }
    default:
      return false;
  }
}

// A request may be made while the caller handles another failure (a
// meter's health mark after a failed poll); that failure stays in the trace.
[[noreturn]] void raise_transport_failure(CURL* handle, CURLcode code, const std::string& address,
                                          const char* curl_error) {
  const std::string reason = curl_error[0] != '\0' ? curl_error : curl_easy_strerror(code);
  if (is_connect_failure(handle, code)) {
    raise_in_context(ConnectError(fmt::format("cannot reach the database at {}: {}", address, reason)));
  }
  if (code == CURLE_OPERATION_TIMEDOUT) {
    raise_in_context(TimeoutError(fmt::format("database request to {} timed out: {}", address, reason)));
  }
  raise_in_context(ConnectionError(fmt::format("database request to {} failed: {}", address, reason)));
}

std::string excerpt(std::string_view text) {
  if (text.size() <= kReplyExcerpt) return std::string(text);
  return std::string(text.substr(0, kReplyExcerpt)) + "...";
}

// The service's own message from an error reply: PostgREST and the gateway
// answer {"message": ..., "code": ...}; anything else is quoted as it came.
[[noreturn]] void raise_error_reply(long status, const std::string& body) {
  try {
    const auto json = nlohmann::ordered_json::parse(body);
    if (json.is_object() && json.contains("message") && json["message"].is_string()) {
      std::string text = fmt::format("HTTP {}: {}", status, json["message"].get<std::string>());
      if (json.contains("code") && json["code"].is_string()) {
        text += fmt::format(" (code {})", json["code"].get<std::string>());
      }
      raise_in_context(APIError(text));
    }
  } catch (const nlohmann::json::exception&) {
  }
  raise_in_context(APIError(fmt::format("HTTP {}: {}", status, excerpt(body))));
}

ValueList parse_rows(const std::string& body) {
  Value parsed;
  try {
    parsed = Value::parse_json(body);
  } catch (const ValueError&) {
    throw ValueError(fmt::format("malformed database reply: {}", excerpt(body)));
  }
  const auto is_row = [](const Value& row) { return row.is_map(); };
  if (!parsed.is_list() || !std::all_of(parsed.as_list().begin(), parsed.as_list().end(), is_row)) {
    throw ValueError(fmt::format("database reply is not a list of rows: {}", excerpt(body)));
  }
  return std::move(parsed.as_list());
}

}  // namespace

QueryBuilder::QueryBuilder(std::shared_ptr<const Connection> connection, std::string table)
    : connection_(std::move(connection)), table_(std::move(table)) {}

QueryBuilder& QueryBuilder::select(std::string_view columns) {
  params_.emplace_back("select", std::string(columns));
  return *this;
}

QueryBuilder& QueryBuilder::update(ValueMap values) {
  update_ = std::move(values);
  return *this;
}

QueryBuilder& QueryBuilder::eq(std::string_view column, const Value& value) {
  params_.emplace_back(std::string(column), "eq." + operand_text(value));
  return *this;
}

QueryBuilder& QueryBuilder::ilike(std::string_view column, std::string_view pattern) {
  params_.emplace_back(std::string(column), "ilike." + std::string(pattern));
  return *this;
}

QueryBuilder& QueryBuilder::order(std::string_view column) {
  params_.emplace_back("order", std::string(column) + ".asc");
  return *this;
}

APIResponse QueryBuilder::execute() const {
  init_curl_once();
  CurlHandle handle(curl_easy_init());
  if (!handle) throw Error("cannot start an HTTP request");
  CURL* curl = handle.get();

  // The address in failure texts: never the headers, which hold the keys.
  const std::string address = fmt::format("{}/rest/v1/{}", connection_->url, escape(curl, table_));
  std::string url = address;
  for (std::size_t i = 0; i < params_.size(); ++i) {
    url += i == 0 ? '?' : '&';
    url += escape(curl, params_[i].first) + "=" + escape(curl, params_[i].second);
  }

  HeaderList headers;
  append_header(headers, "apikey: " + connection_->anon_key);
  append_header(headers, "Authorization: Bearer " + connection_->role_key);
  append_header(headers, "Accept: application/json");
  // Dates and date-times anywhere in the values go out as ISO-8601 text.
  const std::string payload = update_ ? Value(*update_).dump() : std::string();
  if (update_) {
    append_header(headers, "Content-Type: application/json");
    // The updated rows come back so that the caller can log what was written.
    append_header(headers, "Prefer: return=representation");
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PATCH");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  }

  std::string body;
  char curl_error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curl_error);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");

  const CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) raise_transport_failure(curl, code, address, curl_error);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return parse_response(status, body);
}

Client::Client(std::string url, std::string anon_key, std::string role_key) {
  // A trailing slash would double up before /rest/v1.
  while (!url.empty() && url.back() == '/') url.pop_back();
  connection_ = std::make_shared<const QueryBuilder::Connection>(
      QueryBuilder::Connection{std::move(url), std::move(anon_key), std::move(role_key)});
}

QueryBuilder Client::table(std::string_view name) const { return QueryBuilder(connection_, std::string(name)); }

Client supa_client(std::string_view url, std::string_view anon_key, std::string_view role_key) {
  return Client(std::string(url), std::string(anon_key), std::string(role_key));
}

APIResponse parse_response(long status, const std::string& body) {
  if (status < 200 || status >= 300) raise_error_reply(status, body);
  return APIResponse{parse_rows(body)};
}

ValueList as_list(const APIResponse& response) { return response.data; }

ValueMap as_first_item(const APIResponse& response) {
  if (response.data.empty()) throw IndexError("the database response holds no rows");
  return response.data.front().as_map();
}

}  // namespace quarn_vorare::util
