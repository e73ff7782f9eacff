// The built tavik program as a child process: exit statuses, streams and the
// lines an operator sees, for what happens before a meter is asked.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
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

// bash's `complete -C tavik tavik` runs the program with COMP_LINE and
// COMP_POINT set and three words: the command, the word being completed and
// the word before it. Whatever the settings, only completions come out.
TEST_F(TavikProgram, CompletionWorksWithoutSettings) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {"a command name", {{"COMP_LINE", "tavik env_"}, {"COMP_POINT", "10"}}, {"tavik", "env_", "tavik"},
       "env_set\nenv_show\n"},
      {"the cursor inside the line", {{"COMP_LINE", "tavik env_s read"}, {"COMP_POINT", "11"}},
       {"tavik", "env_s", "tavik"}, "env_set\nenv_show\n"},
      {"an option of the command", {{"COMP_LINE", "tavik list --j"}, {"COMP_POINT", "14"}}, {"tavik", "--j", "list"},
       "--json\n"},
      {"nothing to complete", {{"COMP_LINE", "tavik nosuch"}, {"COMP_POINT", "12"}}, {"tavik", "nosuch", "tavik"}, ""},
      {"no COMP_POINT: the cursor at the end", {{"COMP_LINE", "tavik env_"}}, {"tavik", "env_", "tavik"},
       "env_set\nenv_show\n"},
  };
  qv_test::TempDir configured;
  configured.write(".quarn/vorare.env", "MEDIATOR_SERVER=127.0.0.1:9\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto without = run(c.args, c.env);  // neither a settings file nor the minimum environment
    EXPECT_EQ(without.status, 0);
    EXPECT_EQ(without.out, c.out);
    EXPECT_EQ(without.err, "");
    auto env = c.env;
    env["HOME"] = configured.path().string();
    auto with = run(c.args, env);
    EXPECT_EQ(with.status, 0);
    EXPECT_EQ(with.out, c.out);
  }
}

// Run as an unprivileged user (the tests run as root, who may read anything):
// the settings file exists but cannot be read.
TEST_F(TavikProgram, UnreadableSettingsFileEndsWithALineNamingItAndStatusOne) {
  home.write(".quarn/vorare.staging.env", "MEDIATOR_SERVER=127.0.0.1:9\n");
  fs::create_symlink(home.path() / ".quarn/vorare.staging.env", home.path() / ".quarn/vorare.env");
  fs::permissions(home.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(home.path() / ".quarn", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(home.path() / ".quarn/vorare.staging.env", fs::perms::owner_read | fs::perms::owner_write);
  qv_test::ProgramRun program;
  program.args = {qv_test::bin_path("tavik").string(), "env_show"};
  program.env = {{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}};
  program.user = 65534;
  auto result = qv_test::run_program(program);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "ERROR: cannot load the settings: [Errno 13] Permission denied: '" +
                            (home.path() / ".quarn/vorare.env").string() + "'\n");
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

// A reader that went away before the tool printed (`tavik list --json | head`
// once head has ended): a printing failure, status 1, not the end by SIGPIPE.
TEST_F(TavikWithMediator, ReaderThatWentAwayIsAPrintingFailureWithStatusOne) {
  mediator.script(MediatorRpc::GetMeters, {{.payload = R"([{"name":"A","serial":"S1"}])"}});
  const std::string program = qv_test::bin_path("tavik").string();
  std::vector<std::string> environment{"HOME=" + home.path().string(), "MEDIATOR_SERVER=" + mediator.address()};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
  }
  const std::vector<std::vector<std::string>> command_lines{
      {"list", "--json"}, {"version"}, {"-s", "VRM1", "info"}, {"-h"}};
  for (const auto& args : command_lines) {
    SCOPED_TRACE(args.front());
    auto result = qv_test::run_in_child([&] {
      int pipe[2];
      if (::pipe(pipe) != 0) return 99;
      ::close(pipe[0]);  // no reader any more
      ::dup2(pipe[1], STDOUT_FILENO);
      ::close(pipe[1]);
      std::vector<char*> argv{const_cast<char*>(program.c_str())}, envp;
      for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      return 98;
    });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Traceback (most recent call last):\nOSError: [Errno 32] Broken pipe\n");
  }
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
