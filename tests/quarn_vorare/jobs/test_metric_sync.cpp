// The one-meter sync job and the pieces of the fleet run that a caller can
// use directly: the poller look-up, filter_connected and a caller's filter.
#include <dlfcn.h>
#include <pthread.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quarn_vorare/jobs/fleet_sync.hpp"
#include "quarn_vorare/jobs/metric_sync.hpp"
#include "quarn_vorare/sync/poller_base.hpp"
#include "quarn_vorare/util/errors.hpp"
#include "support/database/database_stack.hpp"
#include "support/mediator/fake_mediator.hpp"
#include "support/support.hpp"

// Every poller plug-in load of this process, counted on its way to the C
// library: a definition in the test program comes before the C library's for
// the calls of the job's own library.
std::atomic<int> poller_plugin_loads{0};

// Intercepts every dlopen call in this process: each call is forwarded to the next dlopen in
// symbol search order, and along the way any call whose file name contains the poller plug-in
// prefix is counted.
extern "C" void* dlopen(const char* file, int mode) noexcept {
  using Open = void* (*)(const char*, int);
  // RTLD_NEXT finds the dlopen defined after this one in search order, normally the C library's.
  // Being a function-local static, it is looked up once, on the first call, and the lookup is
  // thread-safe.
  static const auto next = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "dlopen"));
  // A null file name, which asks dlopen for the main program, is passed on without being counted.
  if (file != nullptr && std::string_view(file).find("libquarn_vorare_poll_") != std::string_view::npos) {
    ++poller_plugin_loads;
  }
  return next(file, mode);
}

// Threads started through the standard library (std::thread, std::jthread)
// in this process; gRPC starts its own threads directly.
std::atomic<int> standard_threads{0};

// Intercepts pthread_create the same way as dlopen above. A thread is counted only when the code
// that called pthread_create lies inside libstdc++, so threads created directly by other libraries
// are not counted.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto next = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  Dl_info caller{};
  // __builtin_return_address(0) is an address inside the caller of pthread_create, and dladdr
  // names the shared object that contains it. If dladdr returns 0 or gives no file name, the
  // thread is not counted.
  if (::dladdr(__builtin_return_address(0), &caller) != 0 && caller.dli_fname != nullptr &&
      std::string_view(caller.dli_fname).find("libstdc++") != std::string_view::npos) {
    ++standard_threads;
  }
  // Thread creation itself is unchanged; its result is returned to the caller as the real call
  // gave it.
  return next(thread, attributes, start, argument);
}

namespace {

using namespace quarn_vorare;
using jobs::MetricSyncJob;
using qv_test::MediatorRpc;
using util::Value;
using util::ValueMap;

// The cases show that matching is exact and case-sensitive: a name in other case, with a leading
// or trailing space, an unknown name and the empty string all give no poller.
TEST(FindSyncerClass, FindsOnlyTheOneMemberWithExactlyTheName) {
  struct Case {
    const char* name;
    bool found;
  };
  const Case cases[] = {
      {"PollFirmwareVersion", true}, {"PollDaylightSavings", true}, {"PollFutureTariffs", true},
      {"PollSignalQuality", true},   {"pollsignalquality", false},  {"PollSignalQuality ", false},
      {" PollSignalQuality", false}, {"PollNothing", false},        {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto poller = jobs::find_syncer_class(c.name);
    ASSERT_EQ(poller.has_value(), c.found);
    if (c.found) {
      // A name that is found yields the first poller registered under that exact name.
      EXPECT_EQ(*poller, sync::pollers_named(c.name).at(0));
    }
  }
}

TEST(FindSyncerClass, ANameThatTwoMembersBearFindsNone) {
  // value() throws if PollSignalQuality is not found, which stops the test before anything is
  // registered.
  const sync::PollerFactory factory = jobs::find_syncer_class("PollSignalQuality").value();
  sync::register_poller("PollTwice", factory);
  EXPECT_TRUE(jobs::find_syncer_class("PollTwice").has_value());
  // After a second registration under the same name, even with the same factory, the look-up finds
  // nothing rather than picking one of the two.
  sync::register_poller("PollTwice", factory);
  EXPECT_FALSE(jobs::find_syncer_class("PollTwice").has_value());
}

TEST(FindSyncerClass, LoadsThePollerPackageOnceWhateverTheLookUpsAndThreads) {
  int plugins = 0;
  for (const auto& entry : std::filesystem::directory_iterator(qv_test::lib_dir())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("libquarn_vorare_poll_") && name.ends_with(".so")) ++plugins;
  }
  // Exactly four plug-in files are expected in the library folder; the count check below depends
  // on that number.
  ASSERT_EQ(plugins, 4);
  // Workers that look their pollers up at once, as a fleet run's first jobs do.
  {
    // A jthread joins in its destructor, so leaving this block waits for all eight workers before
    // the load count is read.
    std::vector<std::jthread> workers;
    for (int worker = 0; worker < 8; ++worker) {
      workers.emplace_back([] {
        for (int round = 0; round < 25; ++round) {
          for (const char* name : {"PollFirmwareVersion", "PollDaylightSavings", "PollFutureTariffs",
                                   "PollSignalQuality", "PollNothing"}) {
            EXPECT_EQ(jobs::find_syncer_class(name).has_value(), std::string_view(name) != "PollNothing");
          }
        }
      });
    }
  }
  // Eight workers × 25 rounds × 5 names make 1000 look-ups. The counter covers the whole process,
  // including loads made by earlier tests, so it must still equal the number of plug-in files: no
  // plug-in was loaded twice.
  EXPECT_EQ(poller_plugin_loads.load(), plugins);
}

// All tests here share one database, which SetUp resets; meter m1 is registered with a serial that
// has a leading space.
class MetricSync : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.reset();
    db_.sql(
        "insert into meter_registry (id, serial, ip_address, mode) values ('m1', ' VRM001', '10.0.0.1', 'active');"
        "insert into meter_shadows (id) values ('m1')");
  }

  // Constructing the job already reads the meter's registry row, so an unknown meter id throws
  // here rather than in sync().
  MetricSyncJob job(std::string meter_id, std::string mediator_address) const {
    return MetricSyncJob({.meter_id = std::move(meter_id),
                          .mediator_address = std::move(mediator_address),
                          .supabase_url = db_.url(),
                          .supabase_key = db_.anon_key(),
                          .dravin_role_key = db_.role_key(),
                          .run_frequency = "hourly",
                          .use_cert_auth = false});
  }

  // This is a reference to the process-wide database, not a private copy, which is why every test
  // resets it first.
  qv_test::DatabaseStack& db_ = qv_test::main_database();
  qv_test::FakeMediator mediator_;
};

TEST_F(MetricSync, AMeterThatTheRegistryLacksIsNotFound) {
  try {
    // If the constructor does not throw, FAIL() reports the test as failed.
    job("m9", mediator_.address());
    FAIL() << "constructed";
  } catch (const util::Error& error) {
    EXPECT_EQ(util::error_line(error), "Exception: meter m9 not found");
  }
}

TEST_F(MetricSync, TheJobKeepsTheStoredSerialAndBindsItsMeterAndTheDefaultMediator) {
  const MetricSyncJob defaulted({.meter_id = "m1",
                                 .supabase_url = db_.url(),
                                 .supabase_key = db_.anon_key(),
                                 .dravin_role_key = db_.role_key(),
                                 .run_frequency = "daily",
                                 .use_cert_auth = true});
  // The serial is kept as stored, leading space included.
  EXPECT_EQ(defaulted.serial, " VRM001");
  EXPECT_EQ(defaulted.mediator_address, "0.0.0.0:50051");
  EXPECT_EQ(defaulted.log.bound(), (util::Fields{{"meter_id", "m1"}, {"mediator_address", "0.0.0.0:50051"}}));
}

TEST_F(MetricSync, RunsEachEnabledDefinitionOfItsFrequencyInTurn) {
  struct Case {
    const char* name;
    const char* metrics;  // (name, enabled, run_frequency) rows
    int reads;
    std::vector<std::string> errors;
  };
  // Each case gives the definitions and the expected results: disabled rows and rows of another
  // frequency give 0 reads, a name listed twice runs twice, and an unknown name logs one error and
  // does not stop the known name that follows it.
  const Case cases[] = {
      {"nothing due", "('PollSignalQuality', false, 'hourly'), ('PollSignalQuality', true, 'daily')", 0, {}},
      {"twice the same name", "('PollSignalQuality', true, 'hourly'), ('PollSignalQuality', true, 'hourly')", 2, {}},
      {"an unknown name, then a known one",
       "('pollsignalquality', true, 'hourly'), ('PollSignalQuality', true, 'hourly')",
       1,
       {"failure occurred syncing metric pollsignalquality"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.sql(std::string("delete from meter_metrics; insert into meter_metrics (name, enabled, run_frequency) values ") +
            c.metrics);
    qv_test::FakeMediator mediator;
    mediator.script(MediatorRpc::ReadElement, {{.payload = "\x11"}});
    MetricSyncJob sync_job = job("m1", mediator.address());
    util::LogCapture capture;
    sync_job.sync();
    EXPECT_EQ(mediator.requests(MediatorRpc::ReadElement).size(), static_cast<std::size_t>(c.reads));
    std::vector<std::string> errors;
    for (const util::LogRecord& record : capture.records()) {
      if (record.level != util::Level::Error) continue;
      errors.push_back(record.event);
      // An error record carries the two bound fields first, then error and exception. The error
      // text checked below can only match the third case, which is the only one that logs an
      // error.
      ASSERT_EQ(record.fields.size(), 4u);
      EXPECT_EQ(record.fields[0], (util::Field{"meter_id", "m1"}));
      EXPECT_EQ(record.fields[1], (util::Field{"mediator_address", mediator.address()}));
      EXPECT_EQ(record.fields[2], (util::Field{"error", "KeyError: no poller named pollsignalquality"}));
      EXPECT_EQ(record.fields[3].first, "exception");
    }
    EXPECT_EQ(errors, c.errors);
  }
}

TEST_F(MetricSync, ADatabaseLostBeforeTheDefinitionsEndsTheJobWithOneLine) {
  db_.sql("insert into meter_metrics (name, enabled, run_frequency) values ('PollSignalQuality', true, 'hourly')");
  MetricSyncJob sync_job = job("m1", mediator_.address());
  // The database is stopped after construction, which needed the registry, and before sync() reads
  // the metric definitions.
  db_.stop();
  util::LogCapture capture;
  sync_job.sync();
  // The database is restarted before any ASSERT can return early, so later tests find it running.
  db_.start();
  const std::vector<util::LogRecord> records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].event, "Supabase connection failure");
  EXPECT_EQ(records[0].field("meter_id"), Value("m1"));
  EXPECT_TRUE(records[0].field("error").as_text().starts_with("ConnectError: ")) << records[0].field("error").text();
  EXPECT_TRUE(mediator_.requests().empty());
}

// Only a null address drops a row; an empty string still counts as an address, and a row without
// the key throws KeyError instead of being dropped.
TEST(FilterConnected, KeepsEveryRowWithAnAddressEvenAnEmptyOne) {
  EXPECT_TRUE(jobs::filter_connected(ValueMap{{"id", "m1"}, {"ip_address", "10.0.0.1"}}));
  EXPECT_TRUE(jobs::filter_connected(ValueMap{{"id", "m1"}, {"ip_address", ""}}));
  EXPECT_FALSE(jobs::filter_connected(ValueMap{{"id", "m1"}, {"ip_address", nullptr}}));
  EXPECT_THROW(jobs::filter_connected(ValueMap{{"id", "m1"}}), util::KeyError);
}

// The caller's filter keeps m2 and m3 (hardware VRM-3P); filter_connected then drops m3, whose
// address is null. That leaves 3 meters found, 1 after filtering and one run_job.
TEST(FleetSyncJob, ACallersFilterKeepsOnlyTheMetersBothFiltersKeep) {
  qv_test::DatabaseStack& db = qv_test::main_database();
  db.reset();
  db.sql(
      "insert into escos (id, code) values (1, 'bexo');"
      "insert into meter_registry (id, serial, ip_address, hardware, esco, mode) values "
      "('m1', 'VRM001', '10.0.0.1', 'VRM-1P', 1, 'active'), ('m2', 'VRM002', '10.0.0.2', 'VRM-3P', 1, 'active'),"
      "('m3', 'VRM003', null, 'VRM-3P', 1, 'active')");
  // The settings are read once per process: set them in a child of their own.
  const qv_test::ChildResult result = qv_test::run_in_child([&] {
    ::setenv("SUPABASE_URL", db.url().c_str(), 1);
    ::setenv("SUPABASE_ANON_KEY", db.anon_key().c_str(), 1);
    ::setenv("DRAVIN_ROLE_KEY", db.role_key().c_str(), 1);
    ::setenv("MEDIATOR_SERVER", "127.0.0.1:1", 1);
    util::LogCapture capture;
    // Log events are printed one per line to the child's stdout, so the parent can compare them in
    // order.
    jobs::FleetSyncJob job({.filter_fn = [](const ValueMap& meter) { return meter.at("hardware") == Value("VRM-3P"); },
                            .run_frequency = "hourly",
                            .esco = "bexo",
                            .serials = std::nullopt});
    job.run();
    for (const util::LogRecord& record : capture.records()) std::cout << record.event << "\n";
    return 0;
  });
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "starting ...\n3 meters found\n1 meters after filtering\nrun_job\nfinished\n");
}

TEST(FleetSyncJob, StartsNoMoreWorkersThanThereAreMeters) {
  qv_test::DatabaseStack& db = qv_test::main_database();
  db.reset();
  db.sql(
      "insert into escos (id, code) values (1, 'bexo'), (2, 'idle');"
      "insert into meter_registry (id, serial, ip_address, esco, mode) values "
      "('m1', 'VRM001', '10.0.0.1', 1, 'active'), ('m2', 'VRM002', '10.0.0.2', 1, 'active'),"
      "('m3', 'VRM003', '10.0.0.3', 1, 'active'), ('m4', 'VRM004', null, 2, 'active')");
  // Expected worker count: MAX_PARALLEL_JOBS capped at the number of connected meters. Values of 0
  // or below give 1, the overflowing value gives 3, and an ESCO with no connected meter gives 0.
  struct Case {
    const char* max_parallel_jobs;
    const char* esco;
    int workers;
  };
  // Three connected meters of bexo; idle's one meter has no address.
  const Case cases[] = {{"2", "bexo", 2},  {"3", "bexo", 3},  {"200", "bexo", 3},
                        {"0", "bexo", 1},  {"-1", "bexo", 1}, {"99999999999999999999999", "bexo", 3},
                        {"15", "idle", 0}, {"0", "idle", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_parallel_jobs);
    // The settings are read once per process: set them in a child of their own.
    const qv_test::ChildResult result = qv_test::run_in_child([&] {
      ::setenv("SUPABASE_URL", db.url().c_str(), 1);
      ::setenv("SUPABASE_ANON_KEY", db.anon_key().c_str(), 1);
      ::setenv("DRAVIN_ROLE_KEY", db.role_key().c_str(), 1);
      ::setenv("MEDIATOR_SERVER", "127.0.0.1:1", 1);
      ::setenv("MAX_PARALLEL_JOBS", c.max_parallel_jobs, 1);
      const jobs::FleetSyncJob job(
          {.filter_fn = std::nullopt, .run_frequency = "hourly", .esco = c.esco, .serials = std::nullopt});
      // The counter is reset just before run(), so only threads that run() starts are counted.
      standard_threads = 0;
      job.run();
      std::cout << standard_threads.load();
      return 0;
    });
    EXPECT_EQ(result.status, 0) << result.err;
    // Compares the number of threads the child's run() started through the standard library with
    // the expected worker count.
    EXPECT_EQ(result.out, std::to_string(c.workers));
  }
}

}  // namespace
