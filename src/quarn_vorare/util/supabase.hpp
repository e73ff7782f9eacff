// Client of the fleet database, a hosted Postgres reached through its REST
// gateway (PostgREST query syntax under <url>/rest/v1/<table>). The sync jobs
// and pollers build their queries with it. Hand-written on libcurl because
// no packaged C++ client speaks this service's REST dialect.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn_vorare/util/errors.hpp"
#include "quarn_vorare/util/value.hpp"

namespace quarn_vorare::util {

// The database service cannot be reached: no connection could be made
// (refused, unresolvable, none within the connect time-out, TLS handshake
// refused, server certificate not trusted), so the request never went out.
// The one database failure that callers catch by kind; every other failure
// of a query (an error reply, a malformed body, a request that went out and
// timed out, which the service may have carried out) is a general failure.
class ConnectError : public ConnectionError {
 public:
  using ConnectionError::ConnectionError;
  std::string_view kind() const noexcept override { return "ConnectError"; }
};

// The service answered with an error reply; the text carries its status and
// its own message.
class APIError : public Error {
 public:
  using Error::Error;
  std::string_view kind() const noexcept override { return "APIError"; }
};

// The response of one query: its rows in the order the database gave them.
struct APIResponse {
  ValueList data;
};

class Client;

// One query, built in the order table, select or update, filters, order, and
// then sent by execute.
class QueryBuilder {
 public:
  // Columns joined by "," without blanks, or "*".
  QueryBuilder& select(std::string_view columns);
  QueryBuilder& update(ValueMap values);
  QueryBuilder& eq(std::string_view column, const Value& value);
  QueryBuilder& ilike(std::string_view column, std::string_view pattern);
  // Keeps the rows whose column equals the text without regard to case: an
  // ilike filter whose pattern is the text with every pattern character
  // escaped. The service reads "*" as "%" in any pattern, so a text holding
  // "*" adds a case-insensitive regular-expression filter as well.
  QueryBuilder& ilike_literal(std::string_view column, std::string_view text);
  // Ascending order of the column, nulls last; a further call adds a column
  // that orders the rows the earlier ones leave tied. The rows must hold the
  // order's columns (select them).
  QueryBuilder& order(std::string_view column);
  // Sends the query. An ordered read gives every row that the filters keep,
  // each once and in the query's order, however few rows the service puts
  // in one answer, or fails: each page starts after the order's values of
  // the last row read, so rows that come or go meanwhile can neither push
  // another row out nor bring one back. Rows equal in every order column are
  // taken as interchangeable (the read gives as many of them as the table
  // holds, not necessarily the same ones). A read without order is one
  // answer: for reads by key. Fails with ConnectError when the service
  // cannot be reached, TimeoutError when a request went out and no whole
  // answer came back in time, APIError on an error reply, ValueError on a
  // body that is not a list of rows (a read answered without one included),
  // and Error when a list cannot be read whole.
  APIResponse execute() const;

 private:
  friend class Client;
  struct Connection;
  QueryBuilder(std::shared_ptr<const Connection> connection, std::string table);

  std::shared_ptr<const Connection> connection_;
  std::string table_;
  std::vector<std::pair<std::string, std::string>> params_;  // unencoded
  std::vector<std::string> order_;
  std::optional<ValueMap> update_;
};

// How long one request may take: a connection not made within `connect`
// cannot be reached (ConnectError); a request that went out and has no whole
// answer within `request` timed out (TimeoutError).
struct Timeouts {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds request{60'000};
};

// A client of one database: its service URL, anon key and role key. Cheap to
// copy; copies share the settings. The keys are never shown or logged.
class Client {
 public:
  Client(std::string url, std::string anon_key, std::string role_key, Timeouts timeouts = {});
  QueryBuilder table(std::string_view name) const;

 private:
  std::shared_ptr<const QueryBuilder::Connection> connection_;
};

Client supa_client(std::string_view url, std::string_view anon_key, std::string_view role_key);

// What a request asks of the service: rows to read, or a write.
enum class QueryKind { Read, Write };

// The response to a query from the reply's HTTP status and body: fails with
// APIError for a status outside 2xx. A write answered 204 (no content) gives
// no rows; a read so answered, and any other body that is not a list of
// rows, fails with ValueError. execute() reads every reply through it.
APIResponse parse_response(long status, const std::string& body, QueryKind kind);

// The response's rows (empty when there is none).
ValueList as_list(const APIResponse& response);
// The first row; fails with IndexError when the response holds none.
ValueMap as_first_item(const APIResponse& response);

}  // namespace quarn_vorare::util
