// Times one fleet_sync run over N meters and four metrics against the fake
// mediator answering every read after a fixed delay L, for each worker count
// P, and prints the wall time against the ideal N x metrics x L / P, the
// database requests per meter, the program's peak memory and its own CPU
// time (which shows whether the program or its peers set the pace).
//
//   bench_fleet_sync [--meters N] [--delay-ms L] [--parallel P1,P2,...]
//
// Defaults: N = 2000, L = 20, P = 15,64. The database and the mediator run on
// loopback in this process's children and threads, so on a shared machine the
// figures include their load.
//
// The fake mediator gives every read the same reply (one byte 0x01): the
// signal quality and daylight-savings polls decode it, the firmware and
// tariff polls fail on it and take the unhealthy path. Every poll still makes
// exactly one mediator call and its database writes.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/database/database_stack.hpp"
#include "support/mediator/fake_mediator.hpp"

namespace {

constexpr int METRICS = 4;
// The last run's log lines.
constexpr const char* kLogPath = "/tmp/bench_fleet_sync.log";

struct Options {
  int meters = 2000;
  int delay_ms = 20;
  std::vector<int> parallel{15, 64};
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--meters") {
      options.meters = std::stoi(value);
    } else if (name == "--delay-ms") {
      options.delay_ms = std::stoi(value);
    } else if (name == "--parallel") {
      options.parallel.clear();
      std::stringstream items(value);
      for (std::string item; std::getline(items, item, ',');) options.parallel.push_back(std::stoi(item));
    } else {
      throw std::invalid_argument("unknown option " + name);
    }
  }
  return options;
}

void seed(qv_test::DatabaseStack& db, int meters) {
  db.reset();
  db.sql(
      "insert into escos (id, code) values (1, 'bexo');"
      "insert into meter_metrics (name, enabled, run_frequency) values ('PollFirmwareVersion', true, 'hourly'),"
      "('PollDaylightSavings', true, 'hourly'), ('PollFutureTariffs', true, 'hourly'),"
      "('PollSignalQuality', true, 'hourly');"
      "insert into meter_registry (id, serial, ip_address, hardware, esco, mode, firmware_version) "
      "select 'm' || n, 'VRM' || lpad(n::text, 6, '0'), '10.0.0.1', 'VRM-1P', 1, 'active', 'VF1' "
      "from generate_series(1, " + std::to_string(meters) + ") n;"
      "insert into meter_shadows (id) select id from meter_registry;");
  db.clear_requests();
}

struct Run {
  double seconds;
  double cpu_seconds;  // the program's own user and system time
  long peak_kib;
  int status;
};

// Runs fleet_sync with its log lines written to kLogPath, timing it and taking its
// peak resident memory.
Run run_fleet_sync(const std::map<std::string, std::string>& env) {
  std::vector<std::string> entries;
  for (const auto& [key, value] : env) entries.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{QV_FLEET_SYNC_PATH, "--freq", "hourly", "--esco", "bexo"};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, kLogPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start fleet_sync");
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto cpu = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return {seconds, cpu(usage.ru_utime) + cpu(usage.ru_stime), usage.ru_maxrss,
          WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  qv_test::DatabaseStack& db = qv_test::main_database();
  fmt::print("fleet_sync: {} meters x {} metrics, mediator delay {} ms\n", options.meters, METRICS, options.delay_ms);
  fmt::print("{:>4} {:>9} {:>9} {:>10} {:>13} {:>9} {:>8} {:>9}\n", "P", "wall s", "ideal s", "efficiency", "db req/meter",
             "peak MiB", "cpu s", "in flight");
  for (const int parallel : options.parallel) {
    seed(db, options.meters);
    qv_test::FakeMediator mediator;
    mediator.script(qv_test::MediatorRpc::ReadElement,
                    {{.payload = "\x01", .delay = std::chrono::milliseconds(options.delay_ms)}});
    const Run run = run_fleet_sync({{"SUPABASE_URL", db.url()},
                                    {"SUPABASE_ANON_KEY", db.anon_key()},
                                    {"DRAVIN_ROLE_KEY", db.role_key()},
                                    {"MEDIATOR_SERVER", mediator.address()},
                                    {"MAX_PARALLEL_JOBS", std::to_string(parallel)}});
    if (run.status != 0) {
      std::cerr << "fleet_sync ended with status " << run.status << "\n";
      return 1;
    }
    const std::size_t calls = mediator.requests().size();
    if (calls != std::size_t(options.meters) * METRICS) {
      std::cerr << "expected one mediator call per meter and metric, got " << calls << "\n";
      return 1;
    }
    const double ideal = double(options.meters) * METRICS * options.delay_ms / 1000.0 / parallel;
    const double requests = double(db.requests().size()) / options.meters;
    fmt::print("{:>4} {:>9.2f} {:>9.2f} {:>10.2f} {:>13.1f} {:>9.1f} {:>8.2f} {:>9}\n", parallel, run.seconds, ideal,
               ideal / run.seconds, requests, run.peak_kib / 1024.0, run.cpu_seconds, mediator.max_in_flight());
  }
  return 0;
}
