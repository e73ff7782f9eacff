#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarn_vorare/util/supabase.hpp"
#include "quarn_vorare/util/logging.hpp"
#include "support/database/database_stack.hpp"
#include "support/secret_logs.hpp"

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

TEST_F(SupabaseClient, UnreachableServiceIsTheConnectionError) {
  struct Case {
    const char* name;
    std::string url;
  };
  db.stop();
  const std::vector<Case> cases{{"stopped service", db.url()}, {"nothing listening", "http://127.0.0.1:9"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Client unreachable = supa_client(c.url, db.anon_key(), db.role_key());
    try {
      unreachable.table("meter_shadows").select("*").execute();
      FAIL() << "no failure";
    } catch (const ConnectError& error) {
      EXPECT_EQ(
          std::string(error.what()).rfind("cannot reach the database at " + c.url + "/rest/v1/meter_shadows: ", 0), 0u)
          << error.what();
      expect_no_keys(error.what());
    }
  }
  db.start();
  EXPECT_NO_THROW(client().table("meter_shadows").select("*").execute());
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
