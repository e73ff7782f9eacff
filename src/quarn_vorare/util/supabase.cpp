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
#include <span>

#include "quarn_vorare/util/errors.hpp"
#include "quarn_vorare/util/text.hpp"

namespace quarn_vorare::util {

struct QueryBuilder::Connection {
  std::string url;
  std::string anon_key;
  std::string role_key;
  Timeouts timeouts;
};

namespace {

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

// Whether any of the request went out. curl counts the request bytes it
// sent and starts the count afresh with each transfer. The connect time is
// no guide: a kept connection reports 0.
bool request_sent(CURL* handle) {
  long sent = 0;
  curl_easy_getinfo(handle, CURLINFO_REQUEST_SIZE, &sent);
  return sent > 0;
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
    case CURLE_OPERATION_TIMEDOUT:
      // Only a time-out before the request went out is one of the
      // connection (TCP or TLS); after it, on a new connection or a kept
      // one, the service may have carried the request out.
      return !request_sent(handle);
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

std::string excerpt(std::string_view text) { return cut_text(text, kReplyExcerpt); }

// The service's own message from an error reply: PostgREST and the gateway
// answer {"message": ..., "code": ...}; anything else is quoted as it came.
[[noreturn]] void raise_error_reply(long status, const std::string& body) {
  try {
    const auto json = parse_json_text(body);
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
               const std::string* payload, const Timeouts& timeouts) {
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
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.request.count()));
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

// A value inside a PostgREST logic tree, always quoted: ",", ".", ":", "(",
// ")" and blanks would otherwise end or split it; '"' and '\' are escaped.
std::string tree_operand(const Value& value) {
  std::string quoted = "\"";
  for (char c : operand_text(value)) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// The condition that keeps the rows after `last` in an ascending order of
// `columns` with nulls last (or at `last` too, when `inclusive`): none when
// no row can come after it, empty when every row is kept.
std::optional<std::string> later_rows(std::span<const std::string> columns, const ValueMap& last, bool inclusive) {
  if (columns.empty()) return inclusive ? std::optional<std::string>("") : std::nullopt;
  const std::string& column = columns.front();
  const Value& value = last.at(column);
  const std::optional<std::string> rest = later_rows(columns.subspan(1), last, inclusive);
  if (value.is_null()) {
    // Nothing but another null follows a null.
    if (!rest) return std::nullopt;
    return rest->empty() ? column + ".is.null" : "and(" + column + ".is.null," + *rest + ")";
  }
  const std::string operand = tree_operand(value);
  std::string any = column + ".gt." + operand + "," + column + ".is.null";
  if (rest) any += rest->empty() ? "," + column + ".eq." + operand : ",and(" + column + ".eq." + operand + "," + *rest + ")";
  return "or(" + any + ")";
}

bool same_place(const ValueMap& row, const ValueMap& last, const std::vector<std::string>& columns) {
  return std::all_of(columns.begin(), columns.end(),
                     [&](const std::string& column) { return row.at(column) == last.at(column); });
}

// The read of a whole list in the query's order, page after page: the
// service caps the rows of each answer (db-max-rows). Each page asks for the
// rows at or after the last row read, past all but one of the rows read that
// share its order values; that one, coming back first, shows that no row was
// passed over. Offsets from the start of the list would not do: a row that
// goes, or comes, before the offset would push another out or bring one
// back.
class ListRead {
 public:
  ListRead(std::string url, std::string address, const curl_slist* headers, std::vector<std::string> order,
           std::string table, const Timeouts& timeouts)
      : url_(std::move(url)),
        address_(std::move(address)),
        headers_(headers),
        order_(std::move(order)),
        table_(std::move(table)),
        timeouts_(timeouts) {
    // Counted answers say whether rows follow without another request.
    for (const curl_slist* line = headers; line != nullptr; line = line->next) append_header(counted_, line->data);
    append_header(counted_, "Prefer: count=exact");
  }

  ValueList rows() {
    Page page = fetch("", 0);
    for (;;) {
      std::move(page.rows.begin(), page.rows.end(), std::back_inserter(rows_));
      if (!page.more) return std::move(rows_);
      const ValueMap& last = last_row();
      const std::size_t tied = tied_with(last);
      page = fetch(*later_rows(order_, last, true), tied - 1);
      if (!page.rows.empty() && same_place(page.rows.front().as_map(), last, order_)) {
        page.rows.erase(page.rows.begin());
      } else if (tied > 1) {
        // Fewer rows share the last row's values than were read: the skip
        // may have passed rows after them.
        page = after(last);
        continue;
      }
      if (page.rows.empty() && page.more) {
        // Only the row read last came back although more may follow: either
        // nothing follows, or the service gives one row per answer and no
        // page can get past it.
        if (!fetch(*later_rows(order_, last, true), tied).rows.empty()) {
          throw Error(fmt::format("cannot read {} whole: the database gives one row per answer", table_));
        }
        return std::move(rows_);
      }
    }
  }

 private:
  struct Page {
    ValueList rows;
    bool more = false;  // rows may follow the page
  };

  // The rows that `condition` keeps (every row when empty), past the first
  // `skip`. Only an answer without a skip is counted: the service refuses a
  // counted answer whose skip passes every row.
  Page fetch(const std::string& condition, std::size_t skip) {
    std::string url = url_;
    if (!condition.empty()) url += "&and=" + escape(kept_handle(), "(" + condition + ")");
    if (skip > 0) url += "&offset=" + std::to_string(skip);
    const Reply reply = exchange(url, address_, skip == 0 ? counted_.get() : headers_, nullptr, timeouts_);
    Page page{parse_response(reply.status, reply.body, QueryKind::Read).data};
    const std::size_t size = page.rows.size();
    page_size_ = std::max(page_size_, size);
    const std::optional<std::size_t> total = skip == 0 ? range_total(reply.content_range) : std::nullopt;
    // Uncounted (a gateway that drops the count request or its answer), only
    // an answer shorter than the longest so far is known to end the list.
    page.more = size > 0 && (total ? *total > size : size == page_size_);
    return page;
  }

  Page after(const ValueMap& last) {
    const std::optional<std::string> condition = later_rows(order_, last, false);
    if (!condition) return {};
    return fetch(*condition, 0);
  }

  const ValueMap& last_row() const {
    const ValueMap& last = rows_.back().as_map();
    for (const std::string& column : order_) {
      if (!last.contains(column)) {
        throw Error(fmt::format("cannot read {} whole: its rows lack the order column {}", table_, column));
      }
    }
    return last;
  }

  std::size_t tied_with(const ValueMap& last) const {
    const auto differs = [&](const Value& row) { return !same_place(row.as_map(), last, order_); };
    return static_cast<std::size_t>(std::find_if(rows_.rbegin(), rows_.rend(), differs) - rows_.rbegin());
  }

  const std::string url_;
  const std::string address_;
  const curl_slist* const headers_;
  HeaderList counted_;
  const std::vector<std::string> order_;
  const std::string table_;
  const Timeouts& timeouts_;
  std::size_t page_size_ = 0;
  ValueList rows_;
};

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
  order_.emplace_back(column);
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
  if (!order_.empty()) {
    // Nulls last, stated: the pages' conditions rest on it.
    std::string order;
    for (const std::string& column : order_) order += (order.empty() ? "" : ",") + column + ".asc.nullslast";
    url += (params_.empty() ? "?order=" : "&order=") + escape(curl, order);
  }

  HeaderList headers;
  append_header(headers, "apikey: " + connection_->anon_key);
  append_header(headers, "Authorization: Bearer " + connection_->role_key);
  append_header(headers, "Accept: application/json");
  const Timeouts& timeouts = connection_->timeouts;
  if (update_) {
    // Dates and date-times anywhere in the values go out as ISO-8601 text.
    const std::string payload = Value(*update_).dump();
    append_header(headers, "Content-Type: application/json");
    // The updated rows come back so that the caller can log what was written.
    append_header(headers, "Prefer: return=representation");
    const Reply reply = exchange(url, address, headers.get(), &payload, timeouts);
    return parse_response(reply.status, reply.body, QueryKind::Write);
  }
  if (order_.empty()) {
    const Reply reply = exchange(url, address, headers.get(), nullptr, timeouts);
    return parse_response(reply.status, reply.body, QueryKind::Read);
  }
  return APIResponse{ListRead(url, address, headers.get(), order_, table_, timeouts).rows()};
}

Client::Client(std::string url, std::string anon_key, std::string role_key, Timeouts timeouts) {
  // A trailing slash would double up before /rest/v1.
  while (!url.empty() && url.back() == '/') url.pop_back();
  connection_ = std::make_shared<const QueryBuilder::Connection>(
      QueryBuilder::Connection{std::move(url), std::move(anon_key), std::move(role_key), timeouts});
}

QueryBuilder Client::table(std::string_view name) const { return QueryBuilder(connection_, std::string(name)); }

Client supa_client(std::string_view url, std::string_view anon_key, std::string_view role_key) {
  return Client(std::string(url), std::string(anon_key), std::string(role_key));
}

APIResponse parse_response(long status, const std::string& body, QueryKind kind) {
  if (status < 200 || status >= 300) raise_error_reply(status, body);
  if (status == 204) {
    // No content: a write whose rows did not come back, as behind a gateway
    // that drops the request for them. A read asked for its rows, so an
    // answer without any is no answer, never "no rows": taken as that, it
    // would end a list early or miss a meter's metrics without a word.
    if (kind == QueryKind::Write) return {};
    throw ValueError("database reply to a read has no content (HTTP 204)");
  }
  return APIResponse{parse_rows(body)};
}

ValueList as_list(const APIResponse& response) { return response.data; }

ValueMap as_first_item(const APIResponse& response) {
  if (response.data.empty()) throw IndexError("the database response holds no rows");
  return response.data.front().as_map();
}

}  // namespace quarn_vorare::util
