#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "quarn_vorare/util/logging.hpp"
#include "support/support.hpp"

namespace qv = quarn_vorare::util;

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
  const auto saved = qv::log_level();
  qv::set_log_level(qv::Level::Warning);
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

TEST(Logging, RenderedLineIsOneLineWithEscapedValues) {
  qv::LogRecord record{"quarn_vorare.jobs.util", qv::Level::Error, "failed\nagain",
                       {{"error", "line one\nline two"}, {"count", 3}, {"plain", "abc"}, {"empty", ""}}};
  std::string line = qv::render_line(record);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_NE(line.find(" [error] quarn_vorare.jobs.util: failed\\nagain "), std::string::npos) << line;
  EXPECT_NE(line.find(R"(error="line one\nline two" count=3 plain=abc empty="")"), std::string::npos) << line;
}

TEST(Logging, LinesStayWholeUnderManyThreads) {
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
    ASSERT_EQ(std::sscanf(line.c_str() + at, " thread=%d i=%d", &t, &i), 2) << line;
    EXPECT_NE(line.find("payload=" + std::string(300, 'x') + " thread="), std::string::npos);
    seen.emplace(t, i);
  }
  EXPECT_EQ(count, 1600);
  EXPECT_EQ(seen.size(), 1600u);
}

TEST(Logging, StandardLoggerWritesPlainLinesAtOrAboveItsLevel) {
  auto result = qv_test::run_in_child([] {
    qv::standard_logger::set_level(static_cast<int>(qv::Level::Warning));
    qv::standard_logger::info("not shown");
    qv::standard_logger::error("ERROR: serials file x does not exist");
    return 0;
  });
  EXPECT_EQ(result.err, "ERROR: serials file x does not exist\n");
  EXPECT_EQ(result.out, "");
}

TEST(Logging, LevelNames) {
  EXPECT_EQ(qv::level_name(qv::Level::Warning), "WARNING");
  EXPECT_EQ(qv::level_name(50), "CRITICAL");
  EXPECT_EQ(qv::level_name(25), "Level 25");
}
