// A real fleet database for tests, on loopback: PostgreSQL 15 (run as the
// postgres user in a temporary folder), PostgREST 12 holding the role key's
// signing secret, and nginx in front as the service's gateway, which answers
// <url>/rest/v1/<table> over HTTP and HTTPS and refuses requests without the
// anon key. Started and stopped by the tests themselves; the sync tests reuse it.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv_test {

class DatabaseStack {
 public:
  // Creates the cluster, loads the schema and starts the three servers.
  DatabaseStack();
  ~DatabaseStack();
  DatabaseStack(const DatabaseStack&) = delete;
  DatabaseStack& operator=(const DatabaseStack&) = delete;

  // The service URL (http://127.0.0.1:<port>), without a trailing slash.
  const std::string& url() const;
  // The same service behind a gateway that passes requests on its own way:
  // one drops the client's Prefer header, so nothing is counted and
  // Content-Range ends in "*"; one keeps Content-Range from the client; one
  // lets no query with a logic tree of filters (an `and` parameter) through
  // and answers it 204 No Content itself.
  enum class Gateway { Plain, DropsPrefer, HidesContentRange, NoContentForTrees };
  std::string url(Gateway gateway) const;
  // The same service over HTTPS (https://127.0.0.1:<port>). Its certificate
  // (for 127.0.0.1 and localhost) is signed by a CA made when the stack
  // starts, whose PEM file is ca_file(): clients trust it through
  // SSL_CERT_FILE.
  const std::string& https_url() const;
  const std::string& ca_file() const;
  // A token with the anon role: passes the gateway, reads and writes nothing.
  const std::string& anon_key() const;
  // A signed service-role token: full access to the four tables.
  const std::string& role_key() const;

  // Stops every server, so the service refuses connections; start() brings it
  // back on the same address with the same data.
  void stop();
  void start();
  // Stops one server and leaves the others running, as when one part of the
  // hosted service fails: without the gateway the service refuses
  // connections, without the REST server the gateway answers 502, and without
  // PostgreSQL the REST server answers 503. start() brings all back.
  enum class Server { Gateway, Rest, Database };
  void stop(Server server);
  bool running() const;

  // Empties the four tables and the request log, lifts a row cap and drops
  // armed changes (starting the stack again if it was stopped).
  void reset();

  // Another writer: runs `statements` once, as the database superuser in a
  // transaction of its own, when the REST server takes its `turn`-th request
  // for `table` from now on (1: the next), just before that request reads
  // the table, so that the request and those after it see the change; for
  // example, between the first and the second page of a list.
  void change_at_request(std::string_view table, int turn, std::string_view statements);
  // How many armed changes have not been made yet.
  int changes_pending() const;

  // Caps the rows of each answer as the hosted service does (PostgREST's
  // db-max-rows; no value: no cap) by restarting the REST server, which
  // takes a moment; reset() lifts the cap.
  void set_max_rows(std::optional<int> rows);

  // One request as the gateway received it: the time in seconds, the
  // gateway's serial number of the client connection that carried it, the
  // scheme ("http" or "https"), the method, the URI exactly as sent (still
  // percent-encoded) and the body.
  struct Request {
    double time = 0;
    std::uint64_t connection = 0;
    std::string scheme;
    std::string method;
    std::string uri;
    std::string body;
  };
  // The requests since the last reset or clear_requests, oldest first.
  std::vector<Request> requests() const;
  void clear_requests();

  // Runs SQL as the database superuser; gives psql's unaligned, tuples-only
  // output. Fails with std::runtime_error on an SQL error.
  std::string sql(std::string_view statements) const;
  // The rows of a query as a JSON array of objects, in the query's order.
  nlohmann::ordered_json rows(std::string_view query) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The stacks shared by the tests of one process, started on first use: the
// main database and a second, "extra" one.
DatabaseStack& main_database();
DatabaseStack& extra_database();

// An SQL text literal: 'it''s'.
std::string sql_literal(std::string_view text);

}  // namespace qv_test
