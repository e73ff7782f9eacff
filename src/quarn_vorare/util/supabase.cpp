#include "quarn_vorare/util/supabase.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <optional>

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

// The handle of the calling thread, kept for the thread's life: its
// connections (with their TLS sessions) and its DNS cache serve every query
// the thread makes, whatever client and job make it, so a sync worker opens
// one connection to the service and keeps it. A handle is only ever used by
// its own thread.
CURL* kept_handle() {
  init_curl_once();
  struct Kept {
    pid_t owner = ::getpid();
    CurlHandle handle{curl_easy_init()};
  };
  thread_local Kept kept;
  if (kept.owner != ::getpid()) {
    // A forked child shares the sockets of the handle it inherited: closing
    // those connections (with a TLS close) would break its parent's, so it
    // leaves them untouched, still reachable, and starts a handle of its own.
    // Only the thread that forked has an inherited handle.
    static auto* const inherited = new std::vector<CURL*>;
    inherited->push_back(kept.handle.release());
    kept = Kept{};
  }
  if (!kept.handle) throw Error("cannot start an HTTP request");
  return kept.handle.get();
}

struct StoreDeleter {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};

// The certificates that HTTPS servers are verified against, loaded once per
// process: OpenSSL's default locations (the system's trust store), where
// SSL_CERT_FILE and SSL_CERT_DIR replace the file and the folder as in other
// OpenSSL-based clients. A location that cannot be read adds nothing, and a
// server no certificate vouches for is then refused at the handshake.
X509_STORE* trust_store() {
  static const std::unique_ptr<X509_STORE, StoreDeleter> store = [] {
    std::unique_ptr<X509_STORE, StoreDeleter> loaded(X509_STORE_new());
    if (!loaded) return loaded;
    X509_STORE_set_default_paths(loaded.get());
    // An intermediate CA in the store is trusted on its own, as libcurl
    // sets up the stores it loads itself.
    X509_STORE_set_flags(loaded.get(), X509_V_FLAG_PARTIAL_CHAIN);
    ERR_clear_error();
    return loaded;
  }();
  return store.get();
}

// Hands every new TLS connection the process's store, so that no connection
// reads the CA bundle again.
CURLcode use_trust_store(CURL* /*handle*/, void* ssl_ctx, void* /*user*/) {
  X509_STORE* store = trust_store();
  if (store == nullptr) return CURLE_OUT_OF_MEMORY;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

std::optional<std::string> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  return std::string(value);
}

void set_trust(CURL* curl) {
  if (curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, use_trust_store) == CURLE_OK) {
    // Nothing for libcurl to load: the store comes with each new connection.
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    return;
  }
  // A libcurl whose TLS library takes no store: the same variables through
  // its own options, over its default bundle.
  static const std::optional<std::string> file = env_path("SSL_CERT_FILE");
  static const std::optional<std::string> folder = env_path("SSL_CERT_DIR");
  if (file) curl_easy_setopt(curl, CURLOPT_CAINFO, file->c_str());
  if (folder) curl_easy_setopt(curl, CURLOPT_CAPATH, folder->c_str());
}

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

// Keeps the Content-Range value of the last response (a status line starts
// the headers of a response anew).
std::size_t collect_content_range(char* data, std::size_t size, std::size_t count, void* sink) {
  const std::string_view line(data, size * count);
  auto& range = *static_cast<std::string*>(sink);
  if (line.starts_with("HTTP/")) range.clear();
  constexpr std::string_view name = "content-range:";
  if (line.size() < name.size()) return line.size();
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return line.size();
  }
  const std::size_t first = line.find_first_not_of(" \t", name.size());
  const std::size_t last = line.find_last_not_of(" \t\r\n");
  range = first == std::string_view::npos || last < first ? "" : std::string(line.substr(first, last - first + 1));
  return line.size();
}

// The number of rows the whole read holds, from a Content-Range value such
// as "0-999/2500" or "*/0"; none when the service did not count ("0-9/*").
std::optional<std::size_t> range_total(std::string_view range) {
  const std::size_t slash = range.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view digits = range.substr(slash + 1);
  std::size_t total = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), total);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return total;
}

bool is_connect_failure(CURL* handle, CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    // A TLS handshake the server refuses, or a server certificate that no
    // trusted CA vouches for (or that names another host): the service
    // cannot be reached either.
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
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

// A LIKE pattern that matches the text itself: the pattern characters and
// the escape character each behind the escape character. A "*" becomes the
// one-character wildcard (see ilike_literal).
std::string literal_like_pattern(std::string_view text) {
  std::string pattern;
  for (char c : text) {
    if (c == '*') {
      pattern += '_';
      continue;
    }
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern;
}

// An anchored regular expression that matches the text itself: every ASCII
// character but letters and digits behind a backslash, which in PostgreSQL's
// expressions always stands for the character; other bytes as they are.
std::string literal_regex(std::string_view text) {
  std::string regex = "^";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80 && !std::isalnum(byte)) regex += '\\';
    regex += c;
  }
  return regex + "$";
}

// One exchange with the service.
struct Reply {
  long status = 0;
  std::string body;
  std::string content_range;
};

// Sends one request on the calling thread's kept handle: a GET, or a PATCH
// with the payload.
Reply exchange(const std::string& url, const std::string& address, const curl_slist* headers,
               const std::string* payload) {
  CURL* curl = kept_handle();
  // The last request's options go; its connections, TLS sessions and DNS
  // answers stay.
  curl_easy_reset(curl);
  if (payload != nullptr) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PATCH");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload->c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload->size()));
  }
  Reply reply;
  char curl_error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_content_range);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.content_range);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curl_error);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  set_trust(curl);

  const CURLcode code = curl_easy_perform(curl);
  // The handle must not point at this frame's buffer once it returns.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  if (code != CURLE_OK) raise_transport_failure(curl, code, address, curl_error);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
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

QueryBuilder& QueryBuilder::ilike_literal(std::string_view column, std::string_view text) {
  params_.emplace_back(std::string(column), "ilike." + literal_like_pattern(text));
  // The service reads "*" as "%" in every pattern, even after the escape
  // character, so a pattern cannot hold a literal "*": it stands as "_" in
  // the pattern above, and an anchored case-insensitive regular expression
  // keeps only the rows that hold the "*" itself.
  if (text.find('*') != std::string_view::npos) {
    params_.emplace_back(std::string(column), "imatch." + literal_regex(text));
  }
  return *this;
}

QueryBuilder& QueryBuilder::order(std::string_view column) {
  // A further column orders the rows that the ones before leave tied.
  for (auto& [name, value] : params_) {
    if (name != "order") continue;
    value += "," + std::string(column) + ".asc";
    return *this;
  }
  params_.emplace_back("order", std::string(column) + ".asc");
  return *this;
}

APIResponse QueryBuilder::execute() const {
  CURL* curl = kept_handle();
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
  if (update_) {
    // Dates and date-times anywhere in the values go out as ISO-8601 text.
    const std::string payload = Value(*update_).dump();
    append_header(headers, "Content-Type: application/json");
    // The updated rows come back so that the caller can log what was written.
    append_header(headers, "Prefer: return=representation");
    const Reply reply = exchange(url, address, headers.get(), &payload);
    return parse_response(reply.status, reply.body);
  }
  const bool ordered = std::any_of(params_.begin(), params_.end(), [](const auto& p) { return p.first == "order"; });
  if (!ordered) {
    const Reply reply = exchange(url, address, headers.get(), nullptr);
    return parse_response(reply.status, reply.body);
  }

  // The service caps the rows of one answer (db-max-rows), so an ordered
  // read goes on page by page, each starting where the rows so far end,
  // until it holds the total that the first answer counted. The order is
  // the caller's, which makes the pages follow on from one another. The
  // pages after the first are not counted again: an offset past a counted
  // total is an error reply, and rows that go between pages end the read.
  HeaderList counted;
  for (const curl_slist* line = headers.get(); line != nullptr; line = line->next) append_header(counted, line->data);
  append_header(counted, "Prefer: count=exact");
  const Reply first = exchange(url, address, counted.get(), nullptr);
  APIResponse response = parse_response(first.status, first.body);
  const std::optional<std::size_t> total = range_total(first.content_range);
  while (total && response.data.size() < *total) {
    const Reply next = exchange(url + "&offset=" + std::to_string(response.data.size()), address, headers.get(), nullptr);
    APIResponse page = parse_response(next.status, next.body);
    if (page.data.empty()) break;
    std::move(page.data.begin(), page.data.end(), std::back_inserter(response.data));
  }
  return response;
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
