// Times one fleet_sync run over N meters and four metrics against the fake
// mediator answering every read after a fixed delay L, for each worker count
// P and each mode, and prints the wall time against the ideal
// N x metrics x L / P, the database requests and gateway connections per
// meter, the program's CPU time per poll and per meter (which shows whether
// the program or its peers set the pace), its peak memory and the peak of
// mediator calls in flight.
//
//   bench_fleet_sync [--meters N] [--delay-ms L] [--parallel P1,P2,...]
//                    [--modes http,https,mtls] [--baseline FOLDER]
//
// Defaults: N = 2000, L = 20, P = 15,64, modes http. The modes:
//   http   the database over plain HTTP, the mediator in plaintext;
//   https  the database through the gateway's HTTPS, its test CA given to
//          the program in SSL_CERT_FILE; the mediator in plaintext;
//   mtls   the database over plain HTTP, the mediator over mutual TLS (the
//          client certificates in MEDIATOR_CLIENT_CERT and the like), so
//          that its difference from http is what the mediator's TLS costs.
// --baseline names the program folder of another build (its fleet_sync, with
// the plug-ins beside its own libraries): every run is then made with both
// programs, one after the other, and the summary compares them.
//
// The database and the mediator run on loopback in this process's children
// and threads, so on a shared machine the figures include their load; the
// CPU figures are the program's own (its user and system time).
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
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quarn_vorare/mediator/grpc/client.hpp"
#include "support/database/database_stack.hpp"
#include "support/mediator/fake_mediator.hpp"
#include "support/mediator/test_certificates.hpp"
#include "support/support.hpp"

namespace {

constexpr int METRICS = 4;
// The last run's log lines.
constexpr const char* kLogPath = "/tmp/bench_fleet_sync.log";

struct Mode {
  std::string_view name;
  bool https_database;
  bool tls_mediator;
};
constexpr Mode kModes[] = {{"http", false, false}, {"https", true, false}, {"mtls", false, true}};

struct Program {
  std::string name;
  std::string path;
};

struct Options {
  int meters = 2000;
  int delay_ms = 20;
  std::vector<int> parallel{15, 64};
  std::vector<Mode> modes{kModes[0]};
  std::optional<std::string> baseline;
};

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> items;
  std::stringstream stream(list);
  for (std::string item; std::getline(stream, item, ',');) items.push_back(item);
  return items;
}

Mode mode_named(const std::string& name) {
  for (const Mode& mode : kModes) {
    if (mode.name == name) return mode;
  }
  throw std::invalid_argument("unknown mode " + name + " (choose from http, https, mtls)");
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    if (i + 1 >= argc) throw std::invalid_argument("option " + name + " needs a value");
    const std::string value = argv[i + 1];
    if (name == "--meters") {
      options.meters = std::stoi(value);
    } else if (name == "--delay-ms") {
      options.delay_ms = std::stoi(value);
    } else if (name == "--parallel") {
      options.parallel.clear();
      for (const std::string& item : split(value)) options.parallel.push_back(std::stoi(item));
    } else if (name == "--modes") {
      options.modes.clear();
      for (const std::string& item : split(value)) options.modes.push_back(mode_named(item));
    } else if (name == "--baseline") {
      options.baseline = value;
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

// Runs fleet_sync with its log lines written to kLogPath, timing it and taking
// its CPU time and peak resident memory.
Run run_fleet_sync(const std::string& program, const std::map<std::string, std::string>& env) {
  std::vector<std::string> entries;
  for (const auto& [key, value] : env) entries.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{program, "--freq", "hourly", "--esco", "bexo"};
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
  if (spawned != 0) throw std::runtime_error("cannot start " + program);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto cpu = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return {seconds, cpu(usage.ru_utime) + cpu(usage.ru_stime), usage.ru_maxrss,
          WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The gateway connections that the requests since the last reset came on.
std::size_t gateway_connections(const qv_test::DatabaseStack& db) {
  std::set<std::uint64_t> connections;
  for (const qv_test::DatabaseStack::Request& request : db.requests()) connections.insert(request.connection);
  return connections.size();
}

// The program's environment for one mode.
std::map<std::string, std::string> environment(const qv_test::DatabaseStack& db, const Mode& mode,
                                               const qv_test::FakeMediator& mediator,
                                               const qv_test::TestCertificates& certificates, int parallel) {
  std::map<std::string, std::string> env{{"SUPABASE_URL", db.url()},
                                         {"SUPABASE_ANON_KEY", db.anon_key()},
                                         {"DRAVIN_ROLE_KEY", db.role_key()},
                                         {"MEDIATOR_SERVER", mediator.address()},
                                         {"MAX_PARALLEL_JOBS", std::to_string(parallel)}};
  if (mode.https_database) {
    env["SUPABASE_URL"] = db.https_url();
    env["SSL_CERT_FILE"] = db.ca_file();
  }
  if (mode.tls_mediator) {
    env["MEDIATOR_CLIENT_CERT"] = qv_test::base64(certificates.client_cert_pem);
    env["MEDIATOR_CLIENT_KEY"] = qv_test::base64(certificates.client_key_pem);
    env["MEDIATOR_CA_CERT"] = qv_test::base64(certificates.ca_pem);
  }
  return env;
}

// One finished run's figures, kept for the summary.
struct Result {
  int parallel;
  std::string mode;
  std::string program;
  double efficiency;
  double cpu_ms_per_poll;
  double cpu_ms_per_meter;
  std::size_t connections;
};

const Result* find(const std::vector<Result>& results, int parallel, std::string_view mode, std::string_view program) {
  for (const Result& result : results) {
    if (result.parallel == parallel && result.mode == mode && result.program == program) return &result;
  }
  return nullptr;
}

void print_summary(const Options& options, const std::vector<Result>& results) {
  fmt::print("\n");
  for (const int parallel : options.parallel) {
    for (const std::string_view program : {"build", "baseline"}) {
      const Result* http = find(results, parallel, "http", program);
      const Result* https = find(results, parallel, "https", program);
      const Result* mtls = find(results, parallel, "mtls", program);
      if (http && https) {
        fmt::print("P={} {}: CPU per meter over HTTPS / over HTTP: {:.2f} (target at most 1.5)\n", parallel, program,
                   https->cpu_ms_per_meter / http->cpu_ms_per_meter);
      }
      if (http && mtls) {
        const double tls = mtls->cpu_ms_per_meter - http->cpu_ms_per_meter;
        fmt::print(
            "P={} {}: mediator over mutual TLS: {:+.3f} ms CPU per meter ({:+.0f}% of the plaintext run's {:.3f} ms "
            "per meter), efficiency {:.2f} against {:.2f}\n",
            parallel, program, tls, 100.0 * tls / http->cpu_ms_per_meter, http->cpu_ms_per_meter, mtls->efficiency,
            http->efficiency);
      }
    }
    const Result* http = find(results, parallel, "http", "build");
    const Result* base = find(results, parallel, "http", "baseline");
    if (http && base) {
      fmt::print("P={}: CPU per poll over HTTP, build / baseline: {:.3f} / {:.3f} ms = {:.2f} (target at most 0.60)\n",
                 parallel, http->cpu_ms_per_poll, base->cpu_ms_per_poll, http->cpu_ms_per_poll / base->cpu_ms_per_poll);
    }
    for (const Result& result : results) {
      if (result.parallel != parallel || result.program != "build") continue;
      fmt::print("P={} build {}: {} gateway connections (target at most P + 4 = {})\n", parallel, result.mode,
                 result.connections, parallel + 4);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  std::vector<Program> programs{{"build", QV_FLEET_SYNC_PATH}};
  if (options.baseline) programs.push_back({"baseline", (std::filesystem::path(*options.baseline) / "fleet_sync").string()});
  qv_test::DatabaseStack& db = qv_test::main_database();
  const qv_test::TestCertificates certificates(quarn_vorare::mediator::grpc::MEDIATOR_TLS_SERVER_NAME);
  const double polls = double(options.meters) * METRICS;

  fmt::print("fleet_sync: {} meters x {} metrics, mediator delay {} ms\n", options.meters, METRICS, options.delay_ms);
  for (const Program& program : programs) fmt::print("{}: {}\n", program.name, program.path);
  fmt::print("{:>4} {:>5} {:>8} {:>8} {:>8} {:>10} {:>8} {:>10} {:>10} {:>11} {:>12} {:>8} {:>9}\n", "P", "mode",
             "program", "wall s", "ideal s", "efficiency", "db req/m", "conn/meter", "conn total", "cpu ms/poll",
             "cpu ms/meter", "peak MiB", "in flight");
  std::vector<Result> results;
  for (const int parallel : options.parallel) {
    for (const Mode& mode : options.modes) {
      for (const Program& program : programs) {
        seed(db, options.meters);
        const std::unique_ptr<qv_test::FakeMediator> mediator =
            mode.tls_mediator ? std::make_unique<qv_test::FakeMediator>(certificates.server_tls())
                              : std::make_unique<qv_test::FakeMediator>();
        mediator->script(qv_test::MediatorRpc::ReadElement,
                         {{.payload = "\x01", .delay = std::chrono::milliseconds(options.delay_ms)}});
        const Run run = run_fleet_sync(program.path, environment(db, mode, *mediator, certificates, parallel));
        const std::size_t calls = mediator->requests().size();
        if (run.status != 0 || calls != std::size_t(polls)) {
          // A failed run has no figures worth comparing; say why and go on.
          fmt::print("{:>4} {:>5} {:>8} ended with status {} after {} of {} mediator calls (log: {})\n", parallel,
                     mode.name, program.name, run.status, calls, std::size_t(polls), kLogPath);
          continue;
        }
        const double ideal = polls * options.delay_ms / 1000.0 / parallel;
        const double requests = double(db.requests().size()) / options.meters;
        const std::size_t connections = gateway_connections(db);
        const Result result{parallel,
                            std::string(mode.name),
                            program.name,
                            ideal / run.seconds,
                            1000.0 * run.cpu_seconds / polls,
                            1000.0 * run.cpu_seconds / options.meters,
                            connections};
        fmt::print("{:>4} {:>5} {:>8} {:>8.2f} {:>8.2f} {:>10.2f} {:>8.1f} {:>10.3f} {:>10} {:>11.3f} {:>12.3f} {:>8.1f} {:>9}\n",
                   parallel, mode.name, program.name, run.seconds, ideal, result.efficiency, requests,
                   double(connections) / options.meters, connections, result.cpu_ms_per_poll, result.cpu_ms_per_meter,
                   run.peak_kib / 1024.0, mediator->max_in_flight());
        std::fflush(stdout);
        results.push_back(result);
      }
    }
  }
  print_summary(options, results);
  return 0;
}
