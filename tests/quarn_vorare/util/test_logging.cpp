/*
 * Tests the structured logger through what it outputs. Records are collected by a LogCapture,
 * single records are rendered by render_line, and whole output is taken from the stderr of a child
 * process run by qv_test::run_in_child. Bound loggers carry fields that later binds or calls
 * extend or replace, and a process-wide threshold filters records by level. Control characters in
 * events and field values show escaped. A separate standard_logger writes bare lines.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "quarn_vorare/util/logging.hpp"
#include "support/support.hpp"

namespace qv = quarn_vorare::util;

// The first bind gives meter_id=VRM1, syncer=csq. Rebinding meter_id swaps its value in place. The
// call's syncer also replaces in place, and its new key error is appended, giving meter_id=VRM2,
// syncer=firmware, error=boom. The unbound logger's record has no fields.
TEST(Logging, BindAddsFieldsAndRebindingReplacesInPlace) {
  qv::LogCapture capture;
  auto logger = qv::get_logger("quarn_vorare.test", __FILE__);
  auto bound = logger.bind({{"meter_id", "VRM1"}, {"syncer", "csq"}}).bind({{"meter_id", "VRM2"}});
  bound.warning("poll failed", {{"error", "boom"}, {"syncer", "firmware"}});
  logger.info("plain");

  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].logger, "quarn_vorare.test");
  EXPECT_EQ(records[0].level, qv::Level::Warning);
  EXPECT_EQ(records[0].event, "poll failed");
  ASSERT_EQ(records[0].fields.size(), 3u);
  EXPECT_EQ(records[0].fields[0], qv::Field("meter_id", "VRM2"));
  EXPECT_EQ(records[0].fields[1], qv::Field("syncer", "firmware"));
  EXPECT_EQ(records[0].fields[2], qv::Field("error", "boom"));
  EXPECT_TRUE(records[1].fields.empty());
}

TEST(Logging, ThresholdDropsLowerLevels) {
  qv::LogCapture capture;
  auto logger = qv::get_logger("quarn_vorare.test", __FILE__);
  // The threshold is shared by the whole process, so the previous level is saved and restored
  // before any assertion can end the test.
  const auto saved = qv::log_level();
  qv::set_log_level(qv::Level::Warning);
  // Info is below Warning and leaves no record; after the threshold drops to Debug, even debug is
  // kept, so exactly two records remain.
  logger.info("dropped");
  logger.error("kept");
  qv::set_log_level(qv::Level::Debug);
  logger.debug("kept too");
  qv::set_log_level(saved);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].event, "kept");
  EXPECT_EQ(records[1].event, "kept too");
}

// Event texts often carry a peer's text (a mediator's detail text is the
// event of its connection warning): every control character in them shows
// visibly and inertly, and printable text, letters beyond ASCII included,
// stays as it is. Field values keep their own quoting.
TEST(Logging, ControlCharactersOfAnEventShowVisibly) {
  struct Case {
    std::string event;
    std::string shown;
  };
  const std::vector<Case> cases{
      {"x failed to connect after retries \x1b]0;pwned\a code=OK",
       R"(x failed to connect after retries \x1b]0;pwned\x07 code=OK)"},
      {"\x1b[31mred\x1b[0m \x1b" "c", R"(\x1b[31mred\x1b[0m \x1bc)"},
      {"bell\a tab\there del\x7f", R"(bell\x07 tab\there del\x7f)"},
      {"csi \xc2\x9b" "2J and nel \xc2\x85", R"(csi \x9b2J and nel \x85)"},
      {"line one\r\nline two", R"(line one\r\nline two)"},
      {std::string("nul\0end\x1f", 8), R"(nul\x00end\x1f)"},
      {"Zähler 3 gelesen: 12 kWh, ≤ 5 €", "Zähler 3 gelesen: 12 kWh, ≤ 5 €"},
      {R"(a backslash \ stays)", R"(a backslash \ stays)"},
  };
  // Runs in a child so the rendered stderr can be read whole; the child must print nothing to
  // stdout and exit 0.
  const auto result = qv_test::run_in_child([&] {
    const auto logger = qv::get_logger("quarn_vorare.mediator.grpc.client", __FILE__).bind({{"mediator_address", "m:1"}});
    for (const Case& c : cases) {
      logger.warning(c.event, {{"meter_id", "SER1"}, {"details", "boom \x1b[31m\tZähler"}, {"count", 3}, {"empty", ""}});
    }
    return 0;
  });
  ASSERT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  std::istringstream lines(result.err);
  // The prefix is 28 characters: 10 for the date, then T, 8 for the time, a dot, 6 digits, Z and a
  // space.
  const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    ASSERT_GT(line.size(), 28u);
    EXPECT_TRUE(std::regex_match(line.substr(0, 28), time)) << line;
    EXPECT_EQ(line.substr(28), "[warning] quarn_vorare.mediator.grpc.client: " + c.shown +
                                   R"( mediator_address=m:1 meter_id=SER1 details="boom \u001b[31m\tZähler" count=3 empty="")");
  }
  std::string rest;
  EXPECT_FALSE(std::getline(lines, rest)) << rest;
}

// A field value that is not plain is a JSON string; DEL and the C1 controls,
// which JSON's escapes leave as they are and a terminal acts on, show inside
// the quotes as they do in an event.
TEST(Logging, ControlCharactersOfAFieldValueShowInsideItsQuotes) {
  struct Case {
    std::string value;
    std::string shown;
  };
  const std::vector<Case> cases{
      {"del\x7f csi\xc2\x9b" "2J nel\xc2\x85", R"("del\x7f csi\x9b2J nel\x85")"},
      {"\xc2\x9b" "31m", R"("\x9b31m")"},
      {"boom \x1b[31m\tZ\xc3\xa4hler\n", R"("boom \u001b[31m\tZähler\n")"},
      {R"(a \x7f as text)", R"("a \\x7f as text")"},
      {"Z\xc3\xa4hler\xc2\xa0" "3", "Zähler\xc2\xa0" "3"},
  };
  qv::LogCapture capture;
  const auto logger = qv::get_logger("quarn_vorare.test", __FILE__);
  for (const Case& c : cases) logger.warning("read", {{"details", c.value}});
  const auto records = capture.records();
  ASSERT_EQ(records.size(), std::size(cases));
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Compared from " [warning] " onward, skipping the timestamp; the last case stays unquoted, so
    // it counts as plain.
    const std::string line = qv::render_line(records[i]);
    EXPECT_EQ(line.substr(line.find(" [warning] ")), " [warning] quarn_vorare.test: read details=" + cases[i].shown);
  }
}

TEST(Logging, LinesStayWholeUnderManyThreads) {
  // 8 threads times 200 calls gives 1600 lines, each (thread, i) pair once, and each with its
  // 300-character bound payload right before thread=.
  auto result = qv_test::run_in_child([] {
    auto logger = qv::get_logger("quarn_vorare.threads", __FILE__).bind({{"payload", std::string(300, 'x')}});
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) logger.info("event", {{"thread", t}, {"i", i}});
      });
    }
    for (auto& thread : threads) thread.join();
    return 0;
  });
  ASSERT_EQ(result.status, 0);
  std::istringstream lines(result.err);
  std::string line;
  std::set<std::pair<int, int>> seen;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    auto at = line.find(" thread=");
    ASSERT_NE(at, std::string::npos) << line;
    int t = 0, i = 0;
    // Fewer than 2 numbers read means the line was cut or mixed with another.
    ASSERT_EQ(std::sscanf(line.c_str() + at, " thread=%d i=%d", &t, &i), 2) << line;
    EXPECT_NE(line.find("payload=" + std::string(300, 'x') + " thread="), std::string::npos);
    seen.emplace(t, i);
  }
  EXPECT_EQ(count, 1600);
  EXPECT_EQ(seen.size(), 1600u);
}

TEST(Logging, StandardLoggerWritesPlainLinesAtOrAboveItsLevel) {
  auto result = qv_test::run_in_child([] {
    // set_level takes an int, so the enum is cast; error then prints its message alone, with no
    // timestamp or level.
    qv::standard_logger::set_level(static_cast<int>(qv::Level::Warning));
    qv::standard_logger::info("not shown");
    qv::standard_logger::error("ERROR: serials file x does not exist");
    return 0;
  });
  EXPECT_EQ(result.err, "ERROR: serials file x does not exist\n");
  EXPECT_EQ(result.out, "");
}

TEST(Logging, LevelNames) {
  // Takes the enum or a raw int; a number without a name, such as 25, shows as "Level 25".
  EXPECT_EQ(qv::level_name(qv::Level::Warning), "WARNING");
  EXPECT_EQ(qv::level_name(50), "CRITICAL");
  EXPECT_EQ(qv::level_name(25), "Level 25");
}
