// The built tavik program as a child process: exit statuses, streams and the
// lines an operator sees, for what happens before a meter is asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "quarn_vorare/mediator/grpc/client.hpp"
#include "support/mediator/fake_mediator.hpp"
#include "support/mediator/test_certificates.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;

namespace {

class TavikProgram : public ::testing::Test {
 protected:
  qv_test::ChildResult run(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
    qv_test::ProgramRun program;
    program.args = {qv_test::bin_path("tavik").string()};
    program.args.insert(program.args.end(), args.begin(), args.end());
    program.env = {{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}};
    for (auto& [key, value] : extra) program.env[key] = value;
    program.cwd = home.path();
    return qv_test::run_program(program);
  }
  std::map<std::string, std::string> mediator{{"MEDIATOR_SERVER", "127.0.0.1:9"}};
  qv_test::TempDir home;
};

}  // namespace

TEST_F(TavikProgram, WithoutSettingsEveryInvocationEndsWithStatusFive) {
  for (auto args : std::vector<std::vector<std::string>>{{}, {"-h"}, {"env_set", "prod"}, {"read", "VRM1"}}) {
    auto result = run(args);
    EXPECT_EQ(result.status, 5);
    EXPECT_EQ(result.out, "ERROR: ~/.quarn/vorare.env does not exist. See tool help for how to set this up.\n");
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(TavikProgram, HelpAndMissingCommandPrintTheGroupedHelp) {
  auto help = run({"-h"}, mediator);
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("usage: tavik [-h] [--log-level LOG_LEVEL] [--verbose] [-s S]\n")) << help.out;
  EXPECT_NE(help.out.find("\n    clock_drift                                Show clock time drift for a meter\n"),
            std::string::npos);
  EXPECT_EQ(help.err, "");

  auto with_command = run({"-h", "read", "VRM1"}, mediator);
  EXPECT_EQ(with_command.status, 0);
  EXPECT_EQ(with_command.out, help.out);

  auto none = run({}, mediator);
  EXPECT_EQ(none.status, 255);
  EXPECT_EQ(none.out, help.out);

  auto incomplete = run({"-h", "tariffs_future_write"}, mediator);
  EXPECT_EQ(incomplete.status, 2);
  EXPECT_EQ(incomplete.out, "");
}

TEST_F(TavikProgram, MeterCommandWithoutSerialPrintsTheStandardHelp) {
  auto result = run({"read"}, mediator);
  EXPECT_EQ(result.status, 255);
  EXPECT_TRUE(result.out.starts_with("usage: tavik [-h]")) << result.out;
  EXPECT_NE(result.out.find("positional arguments:"), std::string::npos);
  EXPECT_EQ(result.err, "");
}

TEST_F(TavikProgram, UsageErrorsEndWithStatusTwo) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"read", "A", "B"}, "usage: tavik read [-h] [serial]\ntavik read: error: unrecognized arguments: B\n"},
      {{"event_log", "10"},
       "usage: tavik event_log [-h] [serial] log_idx\n"
       "tavik event_log: error: argument log_idx: Invalid log_idx 10. Must be in range 0-9.\n"},
      {{"read", "--verbose"}, "usage: tavik read [-h] [serial]\ntavik read: error: unrecognized arguments: --verbose\n"},
  };
  for (const auto& [args, err] : cases) {
    auto result = run(args, mediator);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, err);
  }
  auto unknown = run({"reads"}, mediator);
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("tavik: error: argument subparser: invalid choice: 'reads' (choose from 'clock_drift', "), std::string::npos) << unknown.err;
}

TEST_F(TavikProgram, MissingSerialsFileIsReported) {
  auto result = run({"--serials-file", "nope.txt", "read"}, mediator);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "ERROR: serials file nope.txt does not exist\n");
}

TEST_F(TavikProgram, SettingsFileIsLoadedWithoutTheEnvironmentOverridden) {
  home.write(".quarn/vorare.staging.env", "ENV=staging\nMEDIATOR_SERVER=127.0.0.1:9\n");
  fs::create_symlink(home.path() / ".quarn/vorare.staging.env", home.path() / ".quarn/vorare.env");
  auto result = run({"-h"});
  EXPECT_EQ(result.status, 0);
}

// ---- against a mediator ----

namespace {

using qv_test::MediatorReply;
using qv_test::MediatorRpc;

class TavikWithMediator : public TavikProgram {
 protected:
  std::map<std::string, std::string> env() { return {{"MEDIATOR_SERVER", mediator.address()}}; }
  qv_test::FakeMediator mediator;
};

std::string announced(const std::string& serial) { return "\nrunning 'csq' for meter " + serial + " ...\n\n"; }

}  // namespace

TEST_F(TavikWithMediator, SimpleReadPrintsNameAndValue) {
  mediator.script(MediatorRpc::ReadElement, {{.payload = std::string("\x11", 1)}});
  auto result = run({"-s", "VRM0123456789", "csq"}, env());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "csq=17\n");
  EXPECT_EQ(result.err, "");
}

TEST_F(TavikWithMediator, SerialListsRunInOrderAndMeterFailuresDoNotStopThem) {
  mediator.script(MediatorRpc::ReadElement,
                  {{.payload = std::string("\x01", 1)},
                   {.code = ::grpc::StatusCode::INTERNAL, .details = "failed to connect after retries"},
                   {.payload = std::string("\x03", 1)}});
  auto result = run({"--serials", "A, B,,C", "csq"}, env());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "csq=1\ncsq=3\ncsq=3\n");
  // Between the announcement and the tool's own line stands the mediator
  // client's structured warning (the default level is WARNING).
  const std::string head = announced("A") + announced(" B");
  const std::string tail = "Failed to connect to meter\n" + announced("") + announced("C");
  ASSERT_TRUE(result.err.starts_with(head)) << result.err;
  ASSERT_TRUE(result.err.ends_with(tail)) << result.err;
  const std::string middle = result.err.substr(head.size(), result.err.size() - head.size() - tail.size());
  EXPECT_NE(middle.find(" [warning] quarn_vorare.mediator.grpc.client: failed to connect after retries "), std::string::npos)
      << middle;
  EXPECT_EQ(std::count(middle.begin(), middle.end(), '\n'), 1);
}

TEST_F(TavikWithMediator, SerialsFileLinesAreTrimmed) {
  home.write("serials.txt", "  A  \n\nB\r\n");
  mediator.script(MediatorRpc::ReadElement, {{.payload = std::string("\x05", 1)}});
  auto result = run({"--serials-file", "serials.txt", "csq"}, env());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "csq=5\ncsq=5\ncsq=5\n");
  EXPECT_EQ(result.err, announced("A") + announced("") + announced("B"));
}

TEST_F(TavikWithMediator, MeterListAsJsonAndInfoReindented) {
  mediator.script(MediatorRpc::GetMeters, {{.payload = R"([{"name":"b","serial":"S2"},{"name":"A","serial":"S1"}])"}});
  auto list = run({"list", "--json", "--esco", "bexo"}, env());
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out,
            "[\n  {\n    \"name\": \"A\",\n    \"serial\": \"S1\"\n  },\n  {\n    \"name\": \"b\",\n    \"serial\": \"S2\"\n  }\n]\n");

  mediator.script(MediatorRpc::GetInfo, {{.payload = R"({"serial":"S1","name":"Café"})"}});
  auto info = run({"info", "S1"}, env());
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(info.out, "{\n  \"serial\": \"S1\",\n  \"name\": \"Caf\\u00e9\"\n}\n");
}

// Mediator answers are shown as received: numbers keep the characters they
// came with, however large or however written.
TEST_F(TavikWithMediator, InfoAndMeterListKeepEveryNumberAsWritten) {
  mediator.script(MediatorRpc::GetInfo,
                  {{.payload = R"({"id":89441000123456789012345,"kwh":1.10,"cap":1e5,"shadow":{"csq":-0,"v":[2.50E-3]}})"}});
  auto info = run({"info", "S1"}, env());
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(info.out,
            "{\n"
            "  \"id\": 89441000123456789012345,\n"
            "  \"kwh\": 1.10,\n"
            "  \"cap\": 1e5,\n"
            "  \"shadow\": {\n"
            "    \"csq\": -0,\n"
            "    \"v\": [\n"
            "      2.50E-3\n"
            "    ]\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(info.err, "");

  mediator.script(MediatorRpc::GetMeters,
                  {{.payload = R"([{"name":"b","csq":89441000123456789012345},{"name":"a","csq":1.10,"feeder":1e5}])"}});
  auto list = run({"list", "--json"}, env());
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out,
            "[\n"
            "  {\n"
            "    \"name\": \"a\",\n"
            "    \"csq\": 1.10,\n"
            "    \"feeder\": 1e5\n"
            "  },\n"
            "  {\n"
            "    \"name\": \"b\",\n"
            "    \"csq\": 89441000123456789012345\n"
            "  }\n"
            "]\n");
  EXPECT_EQ(list.err, "");
}

// The table shows the meters' texts literally, brackets included, and lines
// its frame up by terminal columns: CJK characters take two, a combining
// mark none.
TEST_F(TavikWithMediator, MeterTableShowsTextAsItIsInAnAlignedFrame) {
  mediator.script(MediatorRpc::GetMeters,
                  {{.payload = R"([{"name":"Flat [red]3[/red]","serial":"S1","esco":"[bold]x","health":"healthy"},)"
                               R"({"name":"東京","serial":"S2","feeder":"Cafe\u0301","hardware":7,"csq":1e5},)"
                               R"({"name":"Zoë","serial":"[/]","csq":89441000123456789012345}])"}});
  auto table = run({"list"}, env());
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.out, "");
  EXPECT_EQ(table.err,
            "┌─────────┬────────┬───────────────────┬────────┬────────┬──────────┬────────┐\n"
            "│ esco    │ serial │ name              │ signal │ health │ hardware │ feeder │\n"
            "├─────────┼────────┼───────────────────┼────────┼────────┼──────────┼────────┤\n"
            "│ [bold]x │ S1     │ Flat [red]3[/red] │ ●      │ ●      │          │        │\n"
            "│         │ [/]    │ Zoë               │ ●      │ ●      │          │        │\n"
            "│         │ S2     │ 東京              │ ●      │ ●      │ 7        │ Cafe\u0301   │\n"
            "└─────────┴────────┴───────────────────┴────────┴────────┴──────────┴────────┘\n");
}

// JSON nested too deep to re-indent without running out of stack is shown as
// it came, like any answer that is not JSON.
TEST_F(TavikWithMediator, InfoNestedTooDeepIsShownAsItCame) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  mediator.script(MediatorRpc::GetInfo, {{.payload = deep}});
  auto info = run({"info", "S1"}, env());
  EXPECT_EQ(info.status, 0) << info.err.substr(0, 500);
  EXPECT_EQ(info.out, deep + "\n");
  EXPECT_EQ(info.err, "");
}

TEST_F(TavikWithMediator, EnvironmentCommands) {
  home.write(".quarn/vorare.staging.env", "ENV=staging\n");
  home.write(".quarn/vorare.prod.env", "ENV=prod\n");
  fs::create_symlink(home.path() / ".quarn/vorare.staging.env", home.path() / ".quarn/vorare.env");

  auto shown = run({"env_show"}, env());
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, "staging\n");

  auto set = run({"env_set", "prod"}, env());
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "env set to prod\n");
  EXPECT_EQ(fs::read_symlink(home.path() / ".quarn/vorare.env"), home.path() / ".quarn/vorare.prod.env");

  auto missing = run({"env_set", "test"}, env());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "ERROR: Configuration file does not exist: " + (home.path() / ".quarn/vorare.test.env").string() + "\n");
  EXPECT_EQ(fs::read_symlink(home.path() / ".quarn/vorare.env"), home.path() / ".quarn/vorare.prod.env");

  auto version = run({"version"}, env());
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "0.1.0\n");
}

TEST_F(TavikWithMediator, UnhandledFailureEndsWithStatusOneAndStopsTheList) {
  auto failed = run({"--serials", ",A", "info"}, env());
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "\nrunning 'info' for meter  ...\n\nTraceback (most recent call last):\n"
                        "ValueError: Serial required for info command\n");
}

TEST_F(TavikWithMediator, CsvThatCannotBeWrittenEndsWithItsFileAndReasonAndStatusOne) {
  const auto blocker = home.write("blocker", "");
  const std::string csv = (blocker / "intervals.csv").string();
  // One block of no channels and no intervals.
  mediator.script(MediatorRpc::SendRawMessage, {{.payload = std::string("\x2f\x49\x2d\x00\x07\x08\x00\x00\x00", 9)}});
  auto result = run({"-s", "VRM0123456789", "polyphase_intervals", "--day", "2025-02-20T00:00:00+00:00", "--csv", csv},
                    env());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Traceback (most recent call last):\nOSError: [Errno 20] Not a directory: '" + csv + "'\n");
  EXPECT_EQ(qv_test::read_file(blocker), "");
}

TEST_F(TavikWithMediator, InterruptEndsWithItsLineAndStatusOne) {
  mediator.script(MediatorRpc::ReadElement, {{.payload = std::string("\x01", 1), .delay = std::chrono::seconds(20)}});
  // coreutils' timeout sends the interrupt after one second and passes the
  // tool's own status on.
  qv_test::ProgramRun program;
  program.args = {"/usr/bin/timeout", "--preserve-status", "-s", "INT", "1", qv_test::bin_path("tavik").string(),
                  "--serials", "A,B", "csq"};
  program.env = {{"HOME", home.path().string()}, {"MEDIATOR_SERVER", mediator.address()}};
  auto result = qv_test::run_program(program);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, announced("A") + "\nKeyboardInterrupt: Operation cancelled by user.\n");
}

// Every secret variable set, in the environment and in the settings file (the
// certificates working, the rest canaries): no path of the tool, at debug
// level, shows one on either stream (run_program searches both).
TEST_F(TavikProgram, NoPathShowsASecret) {
  const qv_test::TestCertificates certs(quarn_vorare::mediator::grpc::MEDIATOR_TLS_SERVER_NAME);
  qv_test::FakeMediator tls_mediator(certs.server_tls());
  auto env = qv_test::canary_environment();
  std::string settings = "ENV=test\nSOCKS_HOST=127.0.0.1\nSOCKS_PORT=9\nSOCKS_USERNAME=u\nSUPABASE_URL=http://127.0.0.1:9\n";
  for (const char* name : {"SOCKS_PASSWORD", "SUPABASE_ANON_KEY", "SUPABASE_ACCESS_TOKEN", "FLY_API_TOKEN"}) {
    settings += std::string(name) + "=" + env[name] + "\n";
    env.erase(name);  // the environment would win over the file
  }
  home.write(".quarn/vorare.env", settings);
  env["MEDIATOR_SERVER"] = tls_mediator.address();
  env["MEDIATOR_CLIENT_CERT"] = qv_test::base64(certs.client_cert_pem);
  env["MEDIATOR_CLIENT_KEY"] = qv_test::base64(certs.client_key_pem);
  env["MEDIATOR_CA_CERT"] = qv_test::base64(certs.ca_pem);
  auto with = [&](std::map<std::string, std::string> changes, std::vector<std::string> unset = {}) {
    auto changed = env;
    for (auto& [key, value] : changes) changed[key] = value;
    for (const auto& key : unset) changed.erase(key);
    return changed;
  };
  const auto blocker = home.write("blocker", "");
  const std::string csv = (blocker / "intervals.csv").string();
  const std::vector<std::string> csq{"--verbose", "-s", "VRM0123456789", "csq"};
  const qv_test::MediatorReply signal{.payload = std::string("\x11", 1)};
  const qv_test::MediatorReply intervals{.payload = std::string("\x2f\x49\x2d\x00\x07\x08\x00\x00\x00", 9)};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    qv_test::MediatorReply reply;
    int status;
  };
  const std::vector<Case> cases{
      {"read over mutual TLS", csq, env, signal, 0},
      {"meter error", csq, env, {.code = ::grpc::StatusCode::INTERNAL, .details = "meter did not answer"}, 0},
      {"mediator signed by another CA", csq, with({{"MEDIATOR_CA_CERT", qv_test::base64(certs.other_ca_pem)}}), signal,
       0},
      {"certificate text that is no certificate", csq,
       with({{"MEDIATOR_CLIENT_KEY", qv_test::base64(qv_test::secret_canary("MEDIATOR_CLIENT_KEY"))}}), signal, 0},
      {"certificates incomplete", csq, with({}, {"MEDIATOR_CA_CERT"}), signal, 1},
      {"unreachable mediator", csq, with({{"MEDIATOR_SERVER", "127.0.0.1:9"}}), signal, 0},
      {"settings shown", {"--verbose", "env_show"}, env, signal, 0},
      {"usage error", {"--verbose", "csq", "--no-such-option"}, env, signal, 2},
      {"CSV that cannot be written",
       {"--verbose", "-s", "VRM0123456789", "polyphase_intervals", "--day", "2025-02-20T00:00:00+00:00", "--csv", csv},
       env, intervals, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tls_mediator.script(qv_test::MediatorRpc::ReadElement, {c.reply});
    tls_mediator.script(qv_test::MediatorRpc::SendRawMessage, {c.reply});
    const qv_test::ChildResult result = run(c.args, c.env);
    EXPECT_EQ(result.status, c.status) << result.err;
  }
}
