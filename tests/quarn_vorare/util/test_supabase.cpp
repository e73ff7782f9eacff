#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quarn_vorare/util/supabase.hpp"
#include "quarn_vorare/util/logging.hpp"
#include "support/database/database_stack.hpp"
#include "support/secret_logs.hpp"
#include "support/support.hpp"

namespace {

using quarn_vorare::util::APIError;
using quarn_vorare::util::as_first_item;
using quarn_vorare::util::as_list;
using quarn_vorare::util::Client;
using quarn_vorare::util::ConnectError;
using quarn_vorare::util::Date;
using quarn_vorare::util::DateTime;
using quarn_vorare::util::supa_client;
using quarn_vorare::util::Value;
using quarn_vorare::util::ValueList;
using quarn_vorare::util::ValueMap;
using qv_test::sql_literal;

// Every line the client logs, at any level, and every failure text it gives
// must hold none of the keys (the stack's real ones are registered secrets).
class SupabaseClient : public ::testing::Test {
 protected:
  void SetUp() override {
    db.reset();
    quarn_vorare::util::set_log_level(quarn_vorare::util::Level::Debug);
  }
  void TearDown() override {
    qv_test::expect_no_secrets(logs);
    quarn_vorare::util::set_log_level(saved_level);
  }
  Client client() const { return supa_client(db.url(), db.anon_key(), db.role_key()); }
  // The URIs of the requests since the last reset or clear, in order.
  std::vector<std::string> uris() const {
    std::vector<std::string> uris;
    for (const auto& request : db.requests()) uris.push_back(request.uri);
    return uris;
  }
  // The gateway connections that carried the requests since the last reset.
  std::set<std::uint64_t> connections() const {
    std::set<std::uint64_t> seen;
    for (const auto& request : db.requests()) seen.insert(request.connection);
    return seen;
  }
  void expect_no_keys(const std::string& text) const { qv_test::expect_no_secrets(text, "the failure"); }

  qv_test::DatabaseStack& db = qv_test::main_database();
  const quarn_vorare::util::Level saved_level = quarn_vorare::util::log_level();
  quarn_vorare::util::LogCapture logs;
};

TEST_F(SupabaseClient, SelectKeepsRowsMatchingEveryFilterInColumnOrder) {
  db.sql(
      "insert into meter_registry (id, serial, mode, hardware) values "
      "('m3', 'VRM3', 'active', 'H1'), ('m1', 'VRM1', 'active', 'H1'), "
      "('m2', 'VRM2', 'inactive', 'H1'), ('m4', 'VRM0', 'active', 'H2')");
  const auto response = client()
                            .table("meter_registry")
                            .select("serial,id")
                            .eq("mode", "active")
                            .eq("hardware", "H1")
                            .order("serial")
                            .execute();
  const ValueList expected{ValueMap{{"serial", "VRM1"}, {"id", "m1"}}, ValueMap{{"serial", "VRM3"}, {"id", "m3"}}};
  EXPECT_EQ(response.data, expected);
  EXPECT_EQ(as_list(response), expected);
  EXPECT_EQ(as_first_item(response), expected[0].as_map());
}

TEST_F(SupabaseClient, SelectStarGivesEveryColumnAndNullsAsNull) {
  db.sql("insert into meter_shadows (id, csq) values ('m1', 9)");
  const auto row = as_first_item(client().table("meter_shadows").select("*").eq("id", "m1").execute());
  const ValueMap expected{
      {"id", "m1"}, {"health", nullptr}, {"health_details", nullptr}, {"csq", 9}, {"tariffs_future", nullptr}};
  EXPECT_EQ(row, expected);
}

// Operator text goes into filters; whatever it holds, it must stay one value
// of one filter.
TEST_F(SupabaseClient, FilterValuesCannotAddOrChangeFilters) {
  const std::vector<std::string> codes{
      "bexo",  "a&b",     "x,y",       "100%", "with blank",        "Ünïcödé £",
      "it's",  "eq.bexo", "(a)",       "a=b",  "bexo&code=neq.zzz", "bexo&or=(code.eq.x)",
      "#frag", "+plus",   "semi;colon"};
  for (const auto& code : codes) db.sql("insert into escos (code) values (" + sql_literal(code) + ")");
  for (const auto& code : codes) {
    SCOPED_TRACE(code);
    const auto rows = client().table("escos").select("code").eq("code", code).execute().data;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].as_map().at("code"), Value(code));
  }
  db.clear_requests();
  const auto matched = client().table("escos").select("code").ilike("code", "BEXO&code=NEQ.ZZZ").execute().data;
  EXPECT_EQ(matched, (ValueList{ValueMap{{"code", "bexo&code=neq.zzz"}}}));
  ASSERT_EQ(db.requests().size(), 1u);
  EXPECT_EQ(db.requests()[0].uri, "/rest/v1/escos?select=code&code=ilike.BEXO%26code%3DNEQ.ZZZ");
}

TEST_F(SupabaseClient, IlikeMatchesWithoutRegardToCase) {
  db.sql("insert into escos (code) values ('Bexo'), ('other'), ('BEXO')");
  const auto rows = client().table("escos").select("id,code").ilike("code", "bexo").order("id").execute().data;
  const ValueList expected{ValueMap{{"id", 1}, {"code", "Bexo"}}, ValueMap{{"id", 3}, {"code", "BEXO"}}};
  EXPECT_EQ(rows, expected);
}

TEST_F(SupabaseClient, UpdateGivesTheWrittenRowsAndStoresDatesAsIsoText) {
  db.sql("insert into meter_shadows (id, csq) values ('m1', 3), ('m2', 4)");
  const ValueList tariffs{Date::parse_iso("2024-03-31"),
                          ValueMap{{"start", DateTime::parse_iso("2024-03-31T01:00:00.000500+01:00")}}};
  const auto response = client()
                            .table("meter_shadows")
                            .update(ValueMap{{"tariffs_future", tariffs}, {"csq", nullptr}, {"health", "healthy"}})
                            .eq("id", "m1")
                            .execute();
  ASSERT_EQ(response.data.size(), 1u);
  EXPECT_EQ(response.data[0].as_map().at("csq"), Value());
  EXPECT_EQ(
      db.rows("select id, csq, health, tariffs_future from meter_shadows order by id").dump(),
      R"([{"id":"m1","csq":null,"health":"healthy","tariffs_future":["2024-03-31",)"
      R"({"start":"2024-03-31T01:00:00.000500+01:00"}]},{"id":"m2","csq":4,"health":null,"tariffs_future":null}])");
}

// A gateway that drops the request for the written rows: the write is made
// and gives no rows.
TEST_F(SupabaseClient, AnUpdateWhoseRowsDoNotComeBackGivesNone) {
  db.sql("insert into meter_shadows (id, csq) values ('m1', 3)");
  const auto response = supa_client(db.url(qv_test::DatabaseStack::Gateway::DropsPrefer), db.anon_key(), db.role_key())
                            .table("meter_shadows")
                            .update(ValueMap{{"csq", 9}})
                            .eq("id", "m1")
                            .execute();
  EXPECT_TRUE(as_list(response).empty());
  EXPECT_EQ(db.sql("select csq from meter_shadows"), "9\n");
}

// The tests' tables hold the columns that the sync side uses and no other,
// so that a query naming any other column fails a test.
TEST_F(SupabaseClient, TheTestTablesHoldOnlyTheColumnsTheSyncSideUses) {
  EXPECT_EQ(db.sql("select string_agg(table_name || '.' || column_name, ' ' order by table_name, ordinal_position) "
                   "from information_schema.columns where table_schema = 'public'"),
            "escos.id escos.code meter_metrics.name meter_metrics.enabled meter_metrics.run_frequency "
            "meter_registry.id meter_registry.serial meter_registry.ip_address meter_registry.hardware "
            "meter_registry.esco meter_registry.mode meter_registry.firmware_version "
            "meter_registry.daylight_savings_correction_enabled meter_shadows.id meter_shadows.health "
            "meter_shadows.health_details meter_shadows.csq meter_shadows.tariffs_future\n");
}

TEST_F(SupabaseClient, FlagsAndNumbersFilterAsTheDatabaseReadsThem) {
  db.sql(
      "insert into meter_registry (id, daylight_savings_correction_enabled, esco) values "
      "('m1', true, null), ('m2', false, null)");
  db.sql("insert into escos (code) values ('e'); update meter_registry set esco = 1 where id = 'm2'");
  EXPECT_EQ(
      client().table("meter_registry").select("id").eq("daylight_savings_correction_enabled", false).execute().data,
      (ValueList{ValueMap{{"id", "m2"}}}));
  EXPECT_EQ(client().table("meter_registry").select("id").eq("esco", 1).execute().data,
            (ValueList{ValueMap{{"id", "m2"}}}));
}

TEST_F(SupabaseClient, AsFirstItemOfAnEmptyResponseFailsClearly) {
  const auto response = client().table("escos").select("*").eq("code", "none").execute();
  EXPECT_TRUE(as_list(response).empty());
  try {
    as_first_item(response);
    FAIL() << "no failure";
  } catch (const quarn_vorare::util::IndexError& error) {
    EXPECT_STREQ(error.what(), "the database response holds no rows");
  }
}

// The JSON reader would end a reply at its NUL byte and take what came
// before: rows, or the message of an error reply. (A failure's text quotes
// the body whole; what() ends at the NUL.)
TEST(SupabaseReply, ABodyHoldingANulByteIsMalformed) {
  using namespace std::string_literals;
  for (const std::string& body : {R"([{"id":"m1"}])"s + '\0' + R"([{"id":"m2"}])", "[1]\0[2]"s, "{\"a\":1}\0x"s,
                                  "[1]\0"s}) {
    try {
      quarn_vorare::util::parse_response(200, body, quarn_vorare::util::QueryKind::Read);
      ADD_FAILURE() << "accepted: " << body;
    } catch (const quarn_vorare::util::ValueError& error) {
      EXPECT_EQ(error.what(), "malformed database reply: " + body.substr(0, body.find('\0')));
    }
  }
  try {
    quarn_vorare::util::parse_response(400, R"({"message":"denied"})"s + '\0' + R"({"message":"x"})",
                                       quarn_vorare::util::QueryKind::Read);
    ADD_FAILURE() << "no failure";
  } catch (const APIError& error) {
    EXPECT_STREQ(error.what(), R"(HTTP 400: {"message":"denied"})");
  }
}

// A port whose accept queue is full: the kernel drops every further SYN, so
// a connect to it hangs until the client gives up.
class BlackholeListener {
 public:
  BlackholeListener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        ::connect(filler_, reinterpret_cast<sockaddr*>(&address), size) != 0) {
      throw std::runtime_error("cannot fill an accept queue");
    }
    port_ = ntohs(address.sin_port);
  }
  ~BlackholeListener() {
    ::close(filler_);
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  int listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port_ = 0;
};

// Holds a lock on meter_shadows that keeps every request for it waiting,
// from construction for a few seconds: a service that took the request and
// does not answer.
class StalledTable {
 public:
  explicit StalledTable(qv_test::DatabaseStack& db) {
    holder_ = std::async(std::launch::async, [&db] {
      db.sql("begin; lock table meter_shadows in access exclusive mode; select pg_sleep(4); commit");
    });
    while (db.sql("select count(*) from pg_locks where relation = 'meter_shadows'::regclass and granted and "
                  "mode = 'AccessExclusiveLock'") != "1\n") {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~StalledTable() { holder_.get(); }

 private:
  std::future<void> holder_;
};

// Only a connection that could not be made is the connection error, which
// says the request never reached the service; a request that went out and
// got no answer in time timed out, on a new connection as on a kept one
// (which curl reports with a connect time of 0).
TEST_F(SupabaseClient, NoConnectionIsTheConnectionErrorAndNoAnswerATimeOut) {
  const quarn_vorare::util::Timeouts short_waits{.connect = std::chrono::milliseconds(500),
                                                 .request = std::chrono::milliseconds(1000)};
  const BlackholeListener blackhole;
  enum Service { Stopped, Other, Stalled };
  struct Case {
    const char* name;
    std::string url;
    bool keep_a_connection;  // a query answered on this thread's connection first
    Service service;         // what the stack does before the failing query
    std::string_view kind;
    std::string text;  // how the failure begins, before curl's own words
  };
  const std::string blackhole_url = "http://127.0.0.1:" + std::to_string(blackhole.port());
  const std::vector<Case> cases{
      {"stopped service", db.url(), false, Stopped, "ConnectError",
       "cannot reach the database at " + db.url() + "/rest/v1/meter_shadows: "},
      {"nothing listening", "http://127.0.0.1:9", false, Other, "ConnectError",
       "cannot reach the database at http://127.0.0.1:9/rest/v1/meter_shadows: "},
      {"no connection within the connect time-out", blackhole_url, false, Other, "ConnectError",
       "cannot reach the database at " + blackhole_url + "/rest/v1/meter_shadows: "},
      {"no answer on a new connection", db.url(), false, Stalled, "TimeoutError",
       "database request to " + db.url() + "/rest/v1/meter_shadows timed out: "},
      {"no answer on a kept connection", db.url(), true, Stalled, "TimeoutError",
       "database request to " + db.url() + "/rest/v1/meter_shadows timed out: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Client reached(c.url, db.anon_key(), db.role_key(), short_waits);
    std::optional<StalledTable> stall;
    std::string kind, text;
    // A thread of its own: it has no connection until its first query.
    std::thread([&] {
      if (c.keep_a_connection) reached.table("meter_shadows").select("*").execute();
      if (c.service == Stopped) db.stop();
      if (c.service == Stalled) stall.emplace(db);
      try {
        reached.table("meter_shadows").select("*").execute();
      } catch (const quarn_vorare::util::Error& error) {
        kind = error.kind();
        text = error.what();
      }
    }).join();
    stall.reset();
    db.start();
    EXPECT_EQ(kind, c.kind);
    EXPECT_TRUE(text.starts_with(c.text)) << text;
    expect_no_keys(text);
  }
  EXPECT_NO_THROW(client().table("meter_shadows").select("*").execute());
}

// The rows of meter_registry's ids in the database's own order of (serial, id).
ValueList ids_in_order(const qv_test::DatabaseStack& db, const std::string& where) {
  ValueList ids;
  for (const auto& row : db.rows("select id from meter_registry " + where + " order by serial, id")) {
    ids.push_back(ValueMap{{"id", row["id"].get<std::string>()}});
  }
  return ids;
}

// Serials that repeat (the id settles their order), serials that a filter
// would take apart if they were not quoted, and meters without a serial,
// which come last.
void add_meters(qv_test::DatabaseStack& db, int count) {
  const std::vector<std::string> odd{"a,b", "(x)", "p.q:r", "say \"hi\"", "back\\slash", "two  blanks", "Ünï"};
  std::string rows;
  for (int i = 0; i < count; ++i) {
    std::string serial = i % 5 == 4 ? "null" : sql_literal("VRM" + std::to_string(i / 3));
    if (i % 4 == 3) serial = sql_literal(odd[static_cast<std::size_t>(i / 4) % odd.size()]);
    rows += "insert into meter_registry (id, serial, mode) values ('m" + std::to_string(100 - i) + "', " + serial +
            ", 'active');";
  }
  if (!rows.empty()) db.sql(rows);
}

// The hosted service caps the rows of each answer, and some gateways drop
// the count that the client asks for, or its answer: an ordered read is
// still read whole, in its order.
TEST_F(SupabaseClient, AnOrderedReadGivesEveryRowOnceInItsOrderWhateverTheCapAndTheGateway) {
  using Gateway = qv_test::DatabaseStack::Gateway;
  struct Case {
    std::optional<int> cap;
    int rows;
  };
  const std::vector<Case> cases{{std::nullopt, 30}, {3, 0}, {3, 2}, {3, 3}, {7, 30}, {2, 30}, {29, 30}, {1, 1}};
  for (const Case& c : cases) {
    db.reset();
    db.set_max_rows(c.cap);
    add_meters(db, c.rows);
    for (const Gateway gateway : {Gateway::Plain, Gateway::DropsPrefer, Gateway::HidesContentRange}) {
      SCOPED_TRACE(testing::Message() << "gateway " << static_cast<int>(gateway) << ", cap "
                                      << (c.cap ? std::to_string(*c.cap) : "none") << ", " << c.rows << " rows");
      const ValueList got = supa_client(db.url(gateway), db.anon_key(), db.role_key())
                                .table("meter_registry")
                                .select("id,serial")
                                .eq("mode", "active")
                                .order("serial")
                                .order("id")
                                .execute()
                                .data;
      ValueList ids;
      for (const Value& row : got) ids.push_back(ValueMap{{"id", row.as_map().at("id")}});
      EXPECT_EQ(ids, ids_in_order(db, ""));
    }
  }
}

// Rows that come or go between pages neither push another row out nor
// bring one back: every row that matched throughout comes once, in order.
TEST_F(SupabaseClient, RowsThatComeOrGoBetweenPagesMoveNoOtherRow) {
  struct Change {
    std::string statements;         // made just before the second page is read
    std::set<std::string> changed;  // the rows it makes or unmakes a match
  };
  struct Case {
    const char* name;
    // From the ids in order before the change; the cap of 7 makes the
    // first page end with the seventh.
    std::function<Change(const std::vector<std::string>& ids)> change;
  };
  const auto inactive = [](const std::vector<std::string>& ids) {
    std::string list;
    for (const auto& id : ids) list += (list.empty() ? "" : ",") + sql_literal(id);
    return "update meter_registry set mode = 'inactive' where id in (" + list + ");";
  };
  const std::vector<Case> cases{
      {"a row of the first page goes", [&](const auto& ids) { return Change{inactive({ids[3]}), {ids[3]}}; }},
      {"the first page's last row goes", [&](const auto& ids) { return Change{inactive({ids[6]}), {ids[6]}}; }},
      {"a row comes before the second page",
       [](const auto&) {
         return Change{"insert into meter_registry (id, serial, mode) values ('a1', '(', 'active')", {"a1"}};
       }},
      {"rows come and go after the first page",
       [&](const auto& ids) {
         return Change{inactive({ids[10], ids[20]}) +
                           "insert into meter_registry (id, serial, mode) values ('a2', 'VRM5', 'active'), "
                           "('a3', null, 'active')",
                       {ids[10], ids[20], "a2", "a3"}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db.reset();
    db.set_max_rows(7);
    add_meters(db, 30);
    std::vector<std::string> before;
    for (const Value& row : ids_in_order(db, "")) before.push_back(row.as_map().at("id").as_text());
    const Change change = c.change(before);
    db.change_at_request("meter_registry", 2, change.statements);

    const ValueList got =
        client().table("meter_registry").select("id,serial").eq("mode", "active").order("serial").order("id").execute().data;

    EXPECT_EQ(db.changes_pending(), 0);
    std::vector<std::string> read, throughout;
    for (const Value& row : got) read.push_back(row.as_map().at("id").as_text());
    const auto changed = [&](const std::string& id) { return change.changed.contains(id); };
    std::copy_if(before.begin(), before.end(), std::back_inserter(throughout), [&](const auto& id) { return !changed(id); });
    std::vector<std::string> unchanged;
    std::copy_if(read.begin(), read.end(), std::back_inserter(unchanged), [&](const auto& id) { return !changed(id); });
    EXPECT_EQ(unchanged, throughout);
    EXPECT_EQ(std::set<std::string>(read.begin(), read.end()).size(), read.size());
    // Whatever was read, in the database's order of the rows as they now stand.
    std::vector<std::string> order;
    for (const Value& row : ids_in_order(db, "")) order.push_back(row.as_map().at("id").as_text());
    std::vector<std::string> read_in_order;
    std::copy_if(order.begin(), order.end(), std::back_inserter(read_in_order),
                 [&](const auto& id) { return std::find(read.begin(), read.end(), id) != read.end(); });
    EXPECT_EQ(read, read_in_order);
  }
}

// Rows alike in every order column (metric definitions of one name) come
// as many times as the table holds them, across any page boundary.
TEST_F(SupabaseClient, RowsAlikeInTheOrderComeAsOftenAsTheTableHoldsThem) {
  db.sql(
      "insert into meter_metrics (name, enabled, run_frequency) values ('D', true, 'hourly'), ('B', true, 'hourly'),"
      "('A', true, 'hourly'), ('B', true, 'hourly'), ('B', true, 'hourly'), ('C', true, 'hourly'),"
      "('B', true, 'hourly'), ('D', true, 'hourly'), ('E', false, 'hourly'), ('B', true, 'hourly')");
  using Gateway = qv_test::DatabaseStack::Gateway;
  for (const std::optional<int> cap : {std::optional<int>(), std::optional<int>(2), std::optional<int>(3),
                                       std::optional<int>(5), std::optional<int>(6)}) {
    for (const Gateway gateway : {Gateway::Plain, Gateway::DropsPrefer}) {
      SCOPED_TRACE(testing::Message() << "cap " << cap.value_or(0) << ", gateway " << static_cast<int>(gateway));
      db.set_max_rows(cap);
      const ValueList got = supa_client(db.url(gateway), db.anon_key(), db.role_key())
                                .table("meter_metrics")
                                .select("*")
                                .eq("enabled", true)
                                .order("name")
                                .execute()
                                .data;
      std::string names;
      for (const Value& row : got) names += row.as_map().at("name").as_text();
      EXPECT_EQ(names, "ABBBBBCDD");
    }
  }
}

// A service that gives one row per answer cannot be paged past a row: the
// read fails rather than give part of the list.
TEST_F(SupabaseClient, AListTheServiceGivesOneRowAtATimeFailsLoudly) {
  using Gateway = qv_test::DatabaseStack::Gateway;
  db.set_max_rows(1);
  add_meters(db, 3);
  for (const Gateway gateway : {Gateway::Plain, Gateway::DropsPrefer}) {
    SCOPED_TRACE(static_cast<int>(gateway));
    try {
      supa_client(db.url(gateway), db.anon_key(), db.role_key())
          .table("meter_registry")
          .select("id,serial")
          .order("serial")
          .order("id")
          .execute();
      FAIL() << "no failure";
    } catch (const quarn_vorare::util::Error& error) {
      EXPECT_STREQ(error.what(), "cannot read meter_registry whole: the database gives one row per answer");
    }
  }
}

TEST_F(SupabaseClient, AReadWithoutOrderIsOneCappedAnswer) {
  db.set_max_rows(2);
  db.sql("insert into escos (code) values ('a'), ('b'), ('c')");
  db.clear_requests();
  EXPECT_EQ(client().table("escos").select("id").execute().data.size(), 2u);
  EXPECT_EQ(uris(), std::vector<std::string>{"/rest/v1/escos?select=id"});
}

// Text meant literally (an ESCO code) keeps none of the pattern meanings:
// "%" and "_" of the database's patterns, its escape character "\", and "*",
// which the service reads as "%".
TEST_F(SupabaseClient, IlikeLiteralMatchesOnlyTheTextItselfWithoutRegardToCase) {
  const std::vector<std::string> codes{"bexo", "b_xo", "bxxo", "b%",  "bZZ",  "b",     "a*b",   "A*B",    "axb",
                                       "a%b",  "a_b",  "a\\b", "a\\\\b", "ab", "*",    "%",     "_",     "\\",
                                       "Ünï*", "ünï",  "x.y",  "x(y)", "^a$",  "a|b",  "[ab]",  "\"q\""};
  std::string rows;
  for (const auto& code : codes) rows += "insert into escos (code) values (" + sql_literal(code) + ");";
  db.sql(rows);
  struct Case {
    std::string text;
    std::vector<std::string> matches;
  };
  const std::vector<Case> cases{
      {"BEXO", {"bexo"}},  {"b_xo", {"b_xo"}},  {"B%", {"b%"}},       {"a*b", {"a*b", "A*B"}}, {"a%b", {"a%b"}},
      {"a_b", {"a_b"}},    {"a\\b", {"a\\b"}},  {"a\\\\b", {"a\\\\b"}}, {"*", {"*"}},          {"%", {"%"}},
      {"_", {"_"}},        {"\\", {"\\"}},      {"Ünï*", {"Ünï*"}}, {"x.y", {"x.y"}}, {"X(Y)", {"x(y)"}},
      {"^A$", {"^a$"}},    {"a|b", {"a|b"}},    {"[ab]", {"[ab]"}},   {"\"q\"", {"\"q\""}},  {"b_", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ValueList got = client().table("escos").select("code").ilike_literal("code", c.text).order("id").execute().data;
    ValueList expected;
    for (const auto& code : c.matches) expected.push_back(ValueMap{{"code", code}});
    EXPECT_EQ(got, expected);
  }
  struct Sent {
    std::string text;
    std::string uri;
  };
  const std::vector<Sent> sent{
      {"b_x%o\\", "/rest/v1/escos?select=id&code=ilike.b%5C_x%5C%25o%5C%5C"},
      {"a*B", "/rest/v1/escos?select=id&code=ilike.a_B&code=imatch.%5Ea%5C%2AB%24"},
  };
  for (const Sent& s : sent) {
    SCOPED_TRACE(s.text);
    db.clear_requests();
    client().table("escos").select("id").ilike_literal("code", s.text).execute();
    EXPECT_EQ(uris(), std::vector<std::string>{s.uri});
  }
}

// The clients of one thread share its connection, whichever database
// client and query; each thread has one of its own.
TEST_F(SupabaseClient, QueriesOfOneThreadShareOneConnection) {
  db.sql("insert into meter_shadows (id, csq) values ('m1', 3)");
  db.clear_requests();
  for (int i = 0; i < 4; ++i) {
    const Client own = client();
    own.table("meter_shadows").select("*").eq("id", "m1").execute();
    own.table("meter_shadows").update(ValueMap{{"csq", i}}).eq("id", "m1").execute();
  }
  EXPECT_EQ(db.requests().size(), 8u);
  EXPECT_EQ(connections().size(), 1u);

  db.clear_requests();
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < 5; ++i) client().table("meter_shadows").select("id").execute();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(db.requests().size(), 15u);
  EXPECT_EQ(connections().size(), 3u);
}

// A forked child never touches the connection it inherited: parent and
// child both go on querying, each on a connection of its own.
TEST_F(SupabaseClient, AForkedChildLeavesItsParentsConnectionAlone) {
  for (const std::string& url : {db.url(), db.https_url()}) {
    SCOPED_TRACE(url);
    db.clear_requests();
    // In a process of its own, whose trust store is the stack's CA.
    const qv_test::ChildResult result = qv_test::run_in_child([&] {
      ::setenv("SSL_CERT_FILE", db.ca_file().c_str(), 1);
      const Client parent = supa_client(url, db.anon_key(), db.role_key());
      parent.table("escos").select("id").execute();
      const pid_t pid = ::fork();
      if (pid == 0) {
        try {
          parent.table("escos").select("id").execute();
        } catch (...) {
          ::_exit(1);
        }
        ::_exit(0);
      }
      int status = -1;
      ::waitpid(pid, &status, 0);
      parent.table("escos").select("id").execute();
      std::cout << "child " << status;
      return 0;
    });
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "child 0");
    const std::vector<qv_test::DatabaseStack::Request> requests = db.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].connection, requests[2].connection);
    EXPECT_NE(requests[0].connection, requests[1].connection);
  }
}

// The service over HTTPS: verified against the system's trust store, or the
// file or folder that SSL_CERT_FILE and SSL_CERT_DIR name. A service that
// cannot be verified, or that refuses the handshake, cannot be reached.
TEST_F(SupabaseClient, HttpsTrustsWhatSslCertFileAndDirNameAndNothingElse) {
  const qv_test::TempDir folder;
  // A certificate folder as OpenSSL reads one: files named by subject hash.
  const auto hashed = folder.path() / "hashed";
  std::filesystem::create_directories(hashed);
  std::filesystem::copy_file(db.ca_file(), hashed / "ca.pem");
  qv_test::ProgramRun rehash;
  rehash.args = {"/usr/bin/openssl", "rehash", hashed.string()};
  rehash.env = qv_test::current_env();
  ASSERT_EQ(qv_test::run_program(rehash).status, 0);
  const std::string plain_port_over_https = "https" + db.url().substr(4);
  struct Case {
    const char* name;
    std::string url;
    std::optional<std::string> cert_file;
    std::optional<std::string> cert_dir;
    bool reached;
  };
  const std::vector<Case> cases{
      {"SSL_CERT_FILE names the CA", db.https_url(), db.ca_file(), std::nullopt, true},
      {"SSL_CERT_DIR holds the CA", db.https_url(), std::nullopt, hashed.string(), true},
      {"the system's store", db.https_url(), std::nullopt, std::nullopt, false},
      {"SSL_CERT_FILE names other CAs", db.https_url(), "/etc/ssl/certs/ca-certificates.crt", std::nullopt, false},
      {"SSL_CERT_FILE names no file", db.https_url(), (folder.path() / "none.pem").string(), std::nullopt, false},
      {"the server speaks no TLS", plain_port_over_https, db.ca_file(), std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db.clear_requests();
    // The store is loaded once per process: each case in a process of its own.
    const qv_test::ChildResult result = qv_test::run_in_child([&] {
      for (const auto& [name, value] : {std::pair{"SSL_CERT_FILE", c.cert_file}, {"SSL_CERT_DIR", c.cert_dir}}) {
        if (value) ::setenv(name, value->c_str(), 1);
        if (!value) ::unsetenv(name);
      }
      const Client https = supa_client(c.url, db.anon_key(), db.role_key());
      try {
        for (int i = 0; i < 3; ++i) https.table("escos").select("id").execute();
        std::cout << "reached";
      } catch (const ConnectError& error) {
        std::cout << error.what();
      }
      return 0;
    });
    ASSERT_EQ(result.status, 0) << result.err;
    if (c.reached) {
      EXPECT_EQ(result.out, "reached");
      ASSERT_EQ(db.requests().size(), 3u);
      for (const auto& request : db.requests()) EXPECT_EQ(request.scheme, "https");
      EXPECT_EQ(connections().size(), 1u);
      continue;
    }
    EXPECT_TRUE(result.out.starts_with("cannot reach the database at " + c.url + "/rest/v1/escos: ")) << result.out;
    for (const auto& request : db.requests()) EXPECT_FALSE(request.uri.starts_with("/rest/")) << request.uri;
  }
}

TEST_F(SupabaseClient, ErrorRepliesAreGeneralFailuresWithTheServiceMessage) {
  struct Case {
    const char* name;
    Client client;
    const char* table;
    std::string message;
  };
  const std::vector<Case> cases{
      {"gateway refuses a wrong anon key", supa_client(db.url(), qv_test::secret_canary("SUPABASE_ANON_KEY"), db.role_key()), "escos",
       "HTTP 401: Invalid API key"},
      {"anon key alone reads nothing", supa_client(db.url(), db.anon_key(), db.anon_key()), "escos",
       "HTTP 401: permission denied for table escos (code 42501)"},
      {"unknown table", client(), "no_such_table",
       "HTTP 404: relation \"public.no_such_table\" does not exist (code 42P01)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.client.table(c.table).select("*").execute();
      FAIL() << "no failure";
    } catch (const ConnectError& error) {
      FAIL() << "an error reply taken for the connection error: " << error.what();
    } catch (const APIError& error) {
      EXPECT_EQ(error.what(), c.message);
      expect_no_keys(error.what());
    }
  }
}

}  // namespace
