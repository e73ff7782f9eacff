// The built tavik program as a child process: exit statuses, streams and the
// lines an operator sees, for what happens before a meter is asked.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "quarn_vorare/mediator/grpc/client.hpp"
#include "quarn_vorare/mediator/grpc/generated/mediator.pb.h"
#include "support/mediator/fake_mediator.hpp"
#include "support/mediator/test_certificates.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;

namespace {

// Runs the built tool with HOME at a fresh temporary directory and the working directory there
// too. The environment is replaced as a whole: only HOME and PATH are set, plus whatever extra
// adds or overrides.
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
  // A loopback mediator address that satisfies the minimum environment. The tests that pass this
  // map stop before any meter is asked.
  std::map<std::string, std::string> mediator{{"MEDIATOR_SERVER", "127.0.0.1:9"}};
  qv_test::TempDir home;
};

}  // namespace

// Without ~/.quarn/vorare.env every invocation ends with status 5 and the same line on standard
// output. This includes help and no arguments at all. Standard error stays empty.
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
  // COMP_POINT marks the cursor, and only the text before it counts. For example, "tavik env_s
  // read" with COMP_POINT 11 completes "env_s". In the UTF-8 case, "tavik " is 6 characters,
  // "--serials-file " is 15, "Zähler.txt " is 11 and "read_" is 5, which makes 37 characters and
  // 38 bytes. In the case that is not UTF-8, byte 38 falls before the final "_", so "read" itself
  // is completed.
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
      // bash counts the cursor in characters: 37 here, 38 bytes.
      {"a word of several-byte characters before the cursor",
       {{"COMP_LINE", "tavik --serials-file Zähler.txt read_"}, {"COMP_POINT", "37"}}, {"tavik", "read_", "Zähler.txt"},
       "read_element_a\nread_element_b\n"},
      {"a line that is not UTF-8: the cursor in bytes",
       {{"COMP_LINE", "tavik --serials-file Zähler\xff.txt read_"}, {"COMP_POINT", "38"}},
       {"tavik", "read", "Zähler\xff.txt"}, "read\nread_element_a\nread_element_b\n"},
  };
  qv_test::TempDir configured;
  configured.write(".quarn/vorare.env", "MEDIATOR_SERVER=127.0.0.1:9\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // HOME is the empty temporary directory and MEDIATOR_SERVER is not set, yet completion still
    // answers with status 0.
    auto without = run(c.args, c.env);  // neither a settings file nor the minimum environment
    EXPECT_EQ(without.status, 0);
    EXPECT_EQ(without.out, c.out);
    EXPECT_EQ(without.err, "");
    // The same case with a readable settings file must give the same completions. Standard error
    // is not compared in this run.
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
  // The settings link points at an environment-specific file, as env_set would leave it.
  home.write(".quarn/vorare.staging.env", "MEDIATOR_SERVER=127.0.0.1:9\n");
  fs::create_symlink(home.path() / ".quarn/vorare.staging.env", home.path() / ".quarn/vorare.env");
  // Home and .quarn can be traversed by others, but the target file can be read only by its owner.
  // The other user can therefore follow the link but cannot open what it points to.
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
  // The message names the link's path, not its target, in errno form, and the status is 1.
  EXPECT_EQ(result.err, "ERROR: cannot load the settings: [Errno 13] Permission denied: '" +
                            (home.path() / ".quarn/vorare.env").string() + "'\n");
}

// "-h" alone, "-h" before a command and no arguments at all print the same grouped help on
// standard output. No arguments ends with 255 instead of 0. "-h" before a command whose required
// options are missing ends with usage status 2 and no standard output.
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

// A meter command given neither a serial nor a serials option prints the standard help and ends
// with 255.
TEST_F(TavikProgram, MeterCommandWithoutSerialPrintsTheStandardHelp) {
  auto result = run({"read"}, mediator);
  EXPECT_EQ(result.status, 255);
  EXPECT_TRUE(result.out.starts_with("usage: tavik [-h]")) << result.out;
  EXPECT_NE(result.out.find("positional arguments:"), std::string::npos);
  EXPECT_EQ(result.err, "");
}

// Usage errors print the subcommand's usage and a reason on standard error and end with 2. The
// cases are an extra positional argument, a log_idx outside 0 to 9, and a global option such as
// --verbose placed after the command.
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
  // An unknown command lists the choices, starting from the first command in sorted order.
  EXPECT_NE(unknown.err.find("tavik: error: argument subparser: invalid choice: 'reads' (choose from 'clock_drift', "), std::string::npos) << unknown.err;
}

// A serials file that does not exist is reported before any meter is asked, with usage status 2.
TEST_F(TavikProgram, MissingSerialsFileIsReported) {
  auto result = run({"--serials-file", "nope.txt", "read"}, mediator);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "ERROR: serials file nope.txt does not exist\n");
}

// The settings file sets ENV alongside the mediator address, and help still succeeds with status
// 0.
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

// This fixture's mediator member is a running fake, and it hides the base class's map of the same
// name. env() hands its address to the tool.
class TavikWithMediator : public TavikProgram {
 protected:
  std::map<std::string, std::string> env() { return {{"MEDIATOR_SERVER", mediator.address()}}; }
  qv_test::FakeMediator mediator;
};

std::string announced(const std::string& serial) { return "\nrunning 'csq' for meter " + serial + " ...\n\n"; }

}  // namespace

TEST_F(TavikWithMediator, SimpleReadPrintsNameAndValue) {
  // The payload length is given explicitly so that any byte value, zero included, stays in the
  // string. The tool prints this one-byte answer as csq=17.
  mediator.script(MediatorRpc::ReadElement, {{.payload = std::string("\x11", 1)}});
  auto result = run({"-s", "VRM0123456789", "csq"}, env());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "csq=17\n");
  EXPECT_EQ(result.err, "");
}

// "A, B,,C" splits on commas without trimming, giving "A", " B", "" and "C". That is four calls
// for three scripted replies. The two csq=3 lines show that the last reply also answered the
// fourth call. The INTERNAL failure for " B" stops only that serial.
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
  // After the failing serial, the tool's own line follows the client's warning, and then the
  // remaining announcements follow.
  const std::string tail = "Failed to connect to meter\n" + announced("") + announced("C");
  ASSERT_TRUE(result.err.starts_with(head)) << result.err;
  ASSERT_TRUE(result.err.ends_with(tail)) << result.err;
  // The middle is whatever lies between the head and the tail. It must hold exactly one line: the
  // mediator client's structured warning.
  const std::string middle = result.err.substr(head.size(), result.err.size() - head.size() - tail.size());
  EXPECT_NE(middle.find(" [warning] quarn_vorare.mediator.grpc.client: failed to connect after retries "), std::string::npos)
      << middle;
  EXPECT_EQ(std::count(middle.begin(), middle.end(), '\n'), 1);
}

// Lines from the serials file are trimmed, including a trailing carriage return. The blank line
// becomes an empty serial, so three meters are asked: "A", "" and "B".
TEST_F(TavikWithMediator, SerialsFileLinesAreTrimmed) {
  home.write("serials.txt", "  A  \n\nB\r\n");
  mediator.script(MediatorRpc::ReadElement, {{.payload = std::string("\x05", 1)}});
  auto result = run({"--serials-file", "serials.txt", "csq"}, env());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "csq=5\ncsq=5\ncsq=5\n");
  EXPECT_EQ(result.err, announced("A") + announced("") + announced("B"));
}

// The JSON meter list comes out sorted by name in byte order, so "A" comes before "b". The info
// answer is re-indented with its non-ASCII characters escaped.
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

// The JSON reader would end an answer at its NUL byte: the list would show
// meter A alone, info the first document as the whole answer.
TEST_F(TavikWithMediator, AnswerHoldingANulByteIsMalformed) {
  // Two JSON lists joined by a NUL byte. A reader that stopped at the NUL would accept the first
  // list alone.
  const std::string meters =
      std::string(R"([{"name":"A","serial":"S1","csq":5}])") + '\0' + R"([{"name":"B","serial":"S2","csq":5}])";
  mediator.script(MediatorRpc::GetMeters, {{.payload = meters}});
  auto list = run({"list", "--json"}, env());
  EXPECT_EQ(list.status, 1);
  EXPECT_EQ(list.out, "");
  const std::string fault =
      "[json.exception.parse_error.101] parse error at byte 37: syntax error - JSON text cannot hold a NUL byte\n";
  // The list fails with status 1. Standard error starts with the tool's line and a traceback
  // header and ends with the exception's kind and the same reason.
  EXPECT_TRUE(list.err.starts_with("Failed to parse meters data: " + fault + "Traceback (most recent call last):\n"))
      << list.err;
  EXPECT_TRUE(list.err.ends_with("parse_error: " + fault)) << list.err;

  // An info answer that holds a NUL byte is not re-indented. It is printed byte for byte with a
  // newline, status 0 and nothing on standard error.
  const std::string info_answer = std::string(R"({"serial":"S1"})") + '\0' + R"({"serial":"S2"})";
  mediator.script(MediatorRpc::GetInfo, {{.payload = info_answer}});
  auto info = run({"info", "S1"}, env());
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(info.out, info_answer + "\n");
  EXPECT_EQ(info.err, "");
}

// Mediator answers are shown as received: numbers keep the characters they
// came with, however large or however written.
TEST_F(TavikWithMediator, InfoAndMeterListKeepEveryNumberAsWritten) {
  // Numbers beyond 64 bits, trailing zeros, exponents in either case, negative zero and a value
  // beyond double range all come out with exactly the characters they came with.
  mediator.script(MediatorRpc::GetInfo,
                  {{.payload = R"({"id":89441000123456789012345,"kwh":1.10,"cap":1e5,"shadow":{"csq":-0,"v":[2.50E-3]},)"
                               R"("voltage":1e400})"}});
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
            "  },\n"
            "  \"voltage\": 1e400\n"
            "}\n");
  EXPECT_EQ(info.err, "");

  mediator.script(MediatorRpc::GetMeters,
                  {{.payload = R"([{"name":"b","csq":89441000123456789012345},{"name":"a","csq":1.10,"feeder":1e5,)"
                               R"("voltage":-1E+400}])"}});
  // The JSON list is re-sorted by name while every number in it keeps its written form.
  auto list = run({"list", "--json"}, env());
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out,
            "[\n"
            "  {\n"
            "    \"name\": \"a\",\n"
            "    \"csq\": 1.10,\n"
            "    \"feeder\": 1e5,\n"
            "    \"voltage\": -1E+400\n"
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
  // Markup brackets in any field are printed literally. A numeric hardware value prints as its
  // written number. The rows sort by name in code-point order: "Flat…", "Zoë", then "東京", which
  // takes four columns for two characters.
  mediator.script(MediatorRpc::GetMeters,
                  {{.payload = R"([{"name":"Flat [red]3[/red]","serial":"S1","esco":"[bold]x","health":"healthy"},)"
                               R"({"name":"東京","serial":"S2","feeder":"Cafe\u0301","hardware":7,"csq":1e5},)"
                               R"({"name":"Zoë","serial":"[/]","csq":89441000123456789012345,"hardware":1e400}])"}});
  auto table = run({"list"}, env());
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.out, "");
  EXPECT_EQ(table.err,
            "┌─────────┬────────┬───────────────────┬────────┬────────┬──────────┬────────┐\n"
            "│ esco    │ serial │ name              │ signal │ health │ hardware │ feeder │\n"
            "├─────────┼────────┼───────────────────┼────────┼────────┼──────────┼────────┤\n"
            "│ [bold]x │ S1     │ Flat [red]3[/red] │ ●      │ ●      │          │        │\n"
            "│         │ [/]    │ Zoë               │ ●      │ ●      │ 1e400    │        │\n"
            "│         │ S2     │ 東京              │ ●      │ ●      │ 7        │ Cafe\u0301   │\n"
            "└─────────┴────────┴───────────────────┴────────┴────────┴──────────┴────────┘\n");
}

// JSON nested too deep to re-indent without running out of stack is shown as
// it came, like any answer that is not JSON.
TEST_F(TavikWithMediator, InfoNestedTooDeepIsShownAsItCame) {
  // A hundred thousand levels of nested empty lists. The expected output is the answer unchanged,
  // with status 0 and nothing on standard error.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  mediator.script(MediatorRpc::GetInfo, {{.payload = deep}});
  auto info = run({"info", "S1"}, env());
  EXPECT_EQ(info.status, 0) << info.err.substr(0, 500);
  EXPECT_EQ(info.out, deep + "\n");
  EXPECT_EQ(info.err, "");
}

namespace {

namespace generated = quarn_vorare::mediator::grpc::generated;

// Bytes from hex digits, and back.
std::string bytes(std::string_view hex) {
  // Takes two hex digits per byte. Each pair is parsed with base 16 and narrowed to a char.
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// Writes each byte as two lowercase hex digits, high nibble first, working on the unsigned value
// so that bytes of 0x80 and above index correctly.
std::string hex(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : data) {
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[static_cast<unsigned char>(c) & 0xf];
  }
  return out;
}

// One request as the case tables write it: the call, the serial or ESCO,
// and the object and bytes it carries.
std::string describe(const qv_test::MediatorRequest& request) {
  // Decodes each recorded request as the message type of its call, so the case tables can compare
  // requests as short texts.
  switch (request.rpc) {
    case MediatorRpc::ReadElement: {
      const auto read = request.as<generated::ReadElementRequest>();
      return "read " + read.serial() + " " + std::to_string(read.objectid());
    }
    case MediatorRpc::WriteElement: {
      const auto write = request.as<generated::WriteElementRequest>();
      return "write " + write.serial() + " " + std::to_string(write.objectid()) + " " + hex(write.payload());
    }
    case MediatorRpc::SendRawMessage: {
      const auto raw = request.as<generated::SendRawMessageRequest>();
      return "raw " + raw.serial() + " " + hex(raw.datafield());
    }
    case MediatorRpc::GetInfo: return "info " + request.as<generated::GetInfoRequest>().serial();
    case MediatorRpc::GetMeters: {
      const auto meters = request.as<generated::GetMetersRequest>();
      // has_esco tells a list request that sent no ESCO apart from one that sent an ESCO.
      return meters.has_esco() ? "meters " + meters.esco() : "meters";
    }
  }
  // Reached only for an rpc value that none of the cases above handles.
  return "?";
}

}  // namespace

// One command line per command, parsed by the tool and carried out by the
// meter API against the mediator: a destination name that no longer matches
// the API's parameter, or a command the API does not know, fails here.
TEST_F(TavikWithMediator, EveryCommandReachesTheMeterApiWithItsArguments) {
  // A prod settings file lets the env_set case succeed.
  home.write(".quarn/vorare.prod.env", "ENV=prod\n");
  const std::string csv = (home.path() / "intervals.csv").string();
  const std::string tariff_reply = bytes("2e584b88000061a800010f7c000005dc000003e80000001e");
  const std::string tariff_json =
      "{\n  \"from_ts\": \"2024-08-21 06:54:00\",\n  \"unit_rate\": \"0.25000\",\n  \"standing_charge\": \"0.69500\",\n"
      "  \"emergency_credit\": \"15.00\",\n  \"ecredit_availability\": \"10.00\",\n  \"debt_recovery_rate\": \"0.30\"\n}\n";
  const std::string profile_reply = bytes("2e58af60000003e8000000002e58b668000000010000000a");
  const std::string profile_json =
      "[\n  {\n    \"timestamp\": \"2024-08-21 14:00:00+00:00\",\n    \"import_kwh\": \"1.000\",\n"
      "    \"export_kwh\": \"0.000\"\n  },\n  {\n    \"timestamp\": \"2024-08-21 14:30:00+00:00\",\n"
      "    \"import_kwh\": \"0.001\",\n    \"export_kwh\": \"0.010\"\n  }\n]\n";
  struct Case {
    std::vector<std::string> args;
    std::optional<MediatorRpc> rpc;  // the call whose reply is scripted
    std::string reply;
    std::string out;
    std::string requests;  // each request of the run, "; " between them
    bool varies = false;   // output and requests carry the time: compared by their start
  };
  const std::vector<Case> cases{
      // Management
      {{"clock_drift", "VRM0001234"}, MediatorRpc::ReadElement, bytes("2e584b88"),
       "{\n  \"meter_time\": \"2024-08-21T06:54:00+00:00\",\n  \"system_time\": \"", "read VRM0001234 16", true},
      {{"env_set", "prod"}, std::nullopt, "", "env set to prod\n", ""},
      {{"env_show"}, std::nullopt, "", "prod\n", ""},
      {{"info", "VRM0001234"}, MediatorRpc::GetInfo, R"({"name":"Flat 1","id":89441000123456789012345})",
       "{\n  \"name\": \"Flat 1\",\n  \"id\": 89441000123456789012345\n}\n", "info VRM0001234"},
      {{"list", "--esco", "bexo", "--json"}, MediatorRpc::GetMeters, R"([{"name":"b"},{"name":"a","csq":1.10}])",
       "[\n  {\n    \"name\": \"a\",\n    \"csq\": 1.10\n  },\n  {\n    \"name\": \"b\"\n  }\n]\n", "meters bexo"},
      {{"-s", "VRM0001234", "serial_to_name"}, MediatorRpc::GetInfo, R"({"name":"Flat 1"})", "Flat 1\n",
       "info VRM0001234"},
      {{"version"}, std::nullopt, "", "0.1.0\n", ""},
      // Core (Meter Reads/Writes)
      {{"-s", "VRM0001234", "backlight"}, MediatorRpc::ReadElement, bytes("04"),
       "backlight=n30_seconds_turn_off_3p\n", "read VRM0001234 48"},
      {{"-s", "VRM0001234", "backlight_write", "always_off_3p"}, std::nullopt, "", "", "write VRM0001234 48 00"},
      {{"clock_time_read", "VRM0001234"}, MediatorRpc::ReadElement, bytes("2e584b88"),
       "2024-08-21 06:54:00+00:00\n", "read VRM0001234 16"},  // a date-time prints without the name
      {{"clock_time_write", "VRM0001234"}, std::nullopt, "", "", "write VRM0001234 16 ", true},
      {{"-sVRM0001234", "csq"}, MediatorRpc::ReadElement, bytes("11"), "csq=17\n", "read VRM0001234 32"},
      {{"-s", "VRM0001234", "daylight_savings_correction_enabled"}, MediatorRpc::ReadElement, bytes("01"),
       "daylight_savings_correction_enabled=True\n", "read VRM0001234 17"},
      {{"daylight_savings_correction_enabled_write", "VRM0001234", "off"}, std::nullopt, "", "",
       "write VRM0001234 17 00"},
      {{"event_log", "VRM0001234", "3"}, MediatorRpc::ReadElement, bytes("2e584b880101000000000000"),
       "[\n  {\n    \"timestamp\": \"2024-08-21 06:54:00+00:00\",\n    \"event_code\": 257\n  },\n"
       "  {\n    \"timestamp\": \"2000-01-01 00:00:00+00:00\",\n    \"event_code\": 0\n  }\n]\n",
       "read VRM0001234 16387"},
      {{"firmware_version", "--", "VRM0001234"}, MediatorRpc::ReadElement, "VF1.2.3", "firmware_version=VF1.2.3\n",
       "read VRM0001234 3"},
      {{"hardware", "VRM0001234"}, MediatorRpc::ReadElement, "VRM-3P", "hardware=VRM-3P\n", "read VRM0001234 2"},
      {{"instantaneous_active_power", "VRM0001234"}, MediatorRpc::ReadElement, bytes("fffffa24"),
       "instantaneous_active_power=-1500\n", "read VRM0001234 8208"},
      {{"instantaneous_active_power_element_a", "VRM0001234"}, MediatorRpc::ReadElement, bytes("7fffffff"),
       "instantaneous_active_power_element_a=2147483647\n", "read VRM0001234 8209"},
      {{"instantaneous_active_power_element_b", "VRM0001234"}, MediatorRpc::ReadElement, bytes("00000000"),
       "instantaneous_active_power_element_b=0\n", "read VRM0001234 8210"},
      {{"instantaneous_voltage", "VRM0001234"}, MediatorRpc::ReadElement, bytes("0961"),
       "instantaneous_voltage=240.1\n", "read VRM0001234 8192"},
      {{"load_switch", "VRM0001234"}, MediatorRpc::ReadElement, bytes("02"), "load_switch=no_button_prepay_mode\n",
       "read VRM0001234 49"},
      {{"-s", "VRM0001234", "load_switch_write", "no_button_credit_mode"}, std::nullopt, "", "",
       "write VRM0001234 49 03"},
      {{"-s", "VRM0001234", "obis_read", "1.0.0"}, MediatorRpc::ReadElement, bytes("01ab00"), "01ab00\n",
       "read VRM0001234 65536"},
      {{"obis_write", "VRM0001234", "1.0.0", "0102aBff"}, std::nullopt, "", "", "write VRM0001234 65536 0102abff"},
      {{"-s", "VRM0001234", "profile_log_1", "--timestamp", "2024-08-21T15:00:00+01:00"}, MediatorRpc::SendRawMessage,
       profile_reply, profile_json, "raw VRM0001234 000050012e58af60"},
      {{"-s", "VRM0001234", "profile_log_2", "--timestamp", "2024-08-21T15:00:00+01:00"}, MediatorRpc::SendRawMessage,
       profile_reply, profile_json, "raw VRM0001234 000050022e58af60"},
      {{"read", "VRM0001234"}, MediatorRpc::ReadElement, bytes("00bc614e"), "read=12345.678\n", "read VRM0001234 4096"},
      {{"read_element_a", "VRM0001234"}, MediatorRpc::ReadElement, bytes("00000005"), "read_element_a=0.005\n",
       "read VRM0001234 4097"},
      {{"read_element_b", "VRM0001234"}, MediatorRpc::ReadElement, bytes("ffffffff"),
       "read_element_b=4294967.295\n", "read VRM0001234 4098"},
      {{"serial_read", "VRM0001234"}, MediatorRpc::ReadElement, "VRM0001234", "serial_read=VRM0001234\n",
       "read VRM0001234 1"},
      {{"three_phase_hardware_configuration", "VRM0001234"}, MediatorRpc::ReadElement, bytes("ff"),
       "three_phase_hardware_configuration=255\n", "read VRM0001234 5"},
      {{"three_phase_instantaneous_voltage", "VRM0001234"}, MediatorRpc::ReadElement, bytes("0960"),
       "{\n  \"l1\": \"240.0\",\n  \"l2\": \"240.0\",\n  \"l3\": \"240.0\"\n}\n",
       "read VRM0001234 8449; read VRM0001234 8450; read VRM0001234 8451"},
      {{"-s", "VRM0001234", "polyphase_intervals", "--day", "2025-02-20T00:00:00+00:00", "--csv", csv,
        "--include_statuses"},
       MediatorRpc::SendRawMessage, bytes("2f492d00" "0708" "01" "0100010800ff" "0001" "81" "00000002"), "",
       "raw VRM0001234 000051002f492d002f4a7e80"},
      {{"three_phase_read", "VRM0001234"}, MediatorRpc::ReadElement, bytes("00000000"), "three_phase_read=0.000\n",
       "read VRM0001234 4099"},
      {{"three_phase_serial", "VRM0001234"}, MediatorRpc::ReadElement, "", "three_phase_serial=\n",
       "read VRM0001234 4"},
      // Prepay & Tariffs
      {{"prepay_balance", "VRM0001234"}, MediatorRpc::ReadElement, bytes("ffffff06"), "prepay_balance=-2.50\n",
       "read VRM0001234 12289"},
      {{"prepay_enabled", "VRM0001234"}, MediatorRpc::ReadElement, bytes("00"), "prepay_enabled=False\n",
       "read VRM0001234 12288"},
      {{"prepay_enabled_write", "VRM0001234", "ON"}, std::nullopt, "", "", "write VRM0001234 12288 01"},
      {{"prepay_no_debt_recovery_when_emergency_credit_enabled", "VRM0001234"}, MediatorRpc::ReadElement, bytes("01"),
       "prepay_no_debt_recovery_when_emergency_credit_enabled=True\n", "read VRM0001234 12291"},
      {{"prepay_no_standing_charge_when_power_fail_enabled", "VRM0001234"}, MediatorRpc::ReadElement, bytes("00"),
       "prepay_no_standing_charge_when_power_fail_enabled=False\n", "read VRM0001234 12292"},
      {{"-s", "VRM0001234", "prepay_send_token", "12345678901234567890"}, std::nullopt, "", "",
       "write VRM0001234 12293 " + hex("12345678901234567890")},
      {{"prepay_transaction_count", "VRM0001234"}, MediatorRpc::ReadElement, bytes("00000007"),
       "prepay_transaction_count=7\n", "read VRM0001234 12290"},
      {{"tariffs_active_read", "VRM0001234"}, MediatorRpc::ReadElement, tariff_reply, tariff_json,
       "read VRM0001234 12544"},
      {{"tariffs_future_read", "VRM0001234"}, MediatorRpc::ReadElement, tariff_reply, tariff_json,
       "read VRM0001234 12545"},
      {{"-s", "VRM0001234", "tariffs_future_write", "--from-ts", "2024-08-21T06:54:00+01:00", "--unit-rate", "0.25",
        "--standing-charge", "0.695"},
       std::nullopt, "", "", "write VRM0001234 12545 " + hex(tariff_reply)},
      {{"tariffs_time_switches_element_a_or_single_read", "VRM0001234"}, MediatorRpc::ReadElement,
       bytes("070001171e02000003"),
       "[\n  {\n    \"time\": \"07:00\",\n    \"register\": 1\n  },\n  {\n    \"time\": \"23:30\",\n"
       "    \"register\": 2\n  },\n  {\n    \"time\": \"00:00\",\n    \"register\": 3\n  }\n]\n",
       "read VRM0001234 12560"},
      {{"tariffs_time_switches_element_b_read", "VRM0001234"}, MediatorRpc::ReadElement, "", "[]\n",
       "read VRM0001234 12561"},
  };

  // Collects the command name of each case, so the checks after the loop can confirm that every
  // command appears exactly once.
  std::vector<std::string> commands;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Only cases that read from the mediator script a reply. The writes and the local commands run
    // without one.
    if (c.rpc) mediator.script(*c.rpc, {{.payload = c.reply}});
    // Requests accumulate across runs, so only those made after this count belong to the current
    // case.
    const std::size_t asked_before = mediator.requests().size();
    const auto result = run(c.args, env());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const auto asked = mediator.requests();
    std::string requests;
    for (std::size_t i = asked_before; i < asked.size(); ++i) {
      requests += (requests.empty() ? "" : "; ") + describe(asked[i]);
    }
    // For cases that carry the current time, only the fixed start of the output and of the
    // requests is compared.
    if (c.varies) {
      EXPECT_TRUE(result.out.starts_with(c.out)) << result.out;
      EXPECT_TRUE(requests.starts_with(c.requests)) << requests;
    } else {
      EXPECT_EQ(result.out, c.out);
      EXPECT_EQ(requests, c.requests);
    }
    // The command name is the first argument that is not an option, is not the serial, and starts
    // with a lowercase letter. This skips "--", "-sVRM0001234", and values such as "1.0.0" or "3".
    commands.push_back(*std::find_if(c.args.begin(), c.args.end(), [](const std::string& word) {
      return !word.starts_with("-") && word != "VRM0001234" && std::islower(static_cast<unsigned char>(word[0]));
    }));
  }
  // Each of the 48 commands once.
  std::sort(commands.begin(), commands.end());
  // After sorting, any repeated name would sit next to its twin, so finding no adjacent pair means
  // there are no duplicates.
  EXPECT_EQ(std::adjacent_find(commands.begin(), commands.end()), commands.end());
  EXPECT_EQ(commands.size(), 48u);
  // The polyphase case with --include_statuses writes a header row and one interval row to the CSV
  // path it was given.
  EXPECT_EQ(qv_test::read_file(csv), "timestamp,0100010800ff,status\n2025-02-20T00:00:00+00:00,2,129\n");
}

// env_show reads the name from the link's target. env_set re-points the link. Asking for an
// environment without a settings file ends with status 1 and leaves the link where it was.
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

namespace {

// Where a standard stream of the child goes.
enum class Stream { Kept, ReaderGone, Full, Closed };

// Points the descriptor at a pipe whose reader went away, at /dev/full or at
// nothing; in the forked child, before exec.
bool point(int descriptor, Stream where) {
  // Kept leaves the descriptor as inherited. Closed leaves it closed, so any write to it fails.
  if (where == Stream::Kept) return true;
  if (where == Stream::Closed) return ::close(descriptor) == 0;
  int target = -1;
  if (where == Stream::Full) {
    target = ::open("/dev/full", O_WRONLY);
  } else {
    int pipe[2];
    if (::pipe(pipe) != 0) return false;
    ::close(pipe[0]);  // no reader any more
    target = pipe[1];
  }
  // The original descriptor is closed after dup2, so only the standard stream refers to the
  // target.
  return target >= 0 && ::dup2(target, descriptor) >= 0 && ::close(target) == 0;
}

}  // namespace

// Output that cannot be written is a printing failure, status 1, wherever it
// was going: a reader that went away (`tavik list --json | head` once head
// has ended; not the end by SIGPIPE), a full disk, a closed stream. The
// report follows on standard error when that still takes it.
TEST_F(TavikWithMediator, OutputThatCannotBeWrittenIsAPrintingFailureWithStatusOne) {
  mediator.script(MediatorRpc::GetMeters, {{.payload = R"([{"name":"A","serial":"S1"}])"}});
  const std::string program = qv_test::bin_path("tavik").string();
  std::vector<std::string> environment{"HOME=" + home.path().string(), "MEDIATOR_SERVER=" + mediator.address()};
  // Sanitizer options are passed through because execve below gets only this list as the child's
  // whole environment.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
  }
  const std::string broken_pipe = "Traceback (most recent call last):\nOSError: [Errno 32] Broken pipe\n";
  const std::string disk_full = "Traceback (most recent call last):\nOSError: [Errno 28] No space left on device\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Stream out;
    Stream err;
    std::string reported;  // on standard error
  };
  // When standard output fails, standard error carries a traceback ending in the errno line. When
  // standard error itself is the broken stream, nothing is reported, but the status is still 1.
  const Case cases[] = {
      {"the meter list as JSON", {"list", "--json"}, Stream::ReaderGone, Stream::Kept, broken_pipe},
      {"the version", {"version"}, Stream::ReaderGone, Stream::Kept, broken_pipe},
      {"an info answer", {"-s", "VRM1", "info"}, Stream::ReaderGone, Stream::Kept, broken_pipe},
      {"the grouped help", {"-h"}, Stream::ReaderGone, Stream::Kept, broken_pipe},
      {"a command's own help on a full disk", {"read", "-h"}, Stream::Full, Stream::Kept, disk_full},
      {"the meter table on a full disk", {"list"}, Stream::Kept, Stream::Full, ""},
      {"the meter table on a closed standard error", {"list"}, Stream::Kept, Stream::Closed, ""},
      {"the meter table to a reader that went away", {"list"}, Stream::Kept, Stream::ReaderGone, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = qv_test::run_in_child([&] {
      // 99 marks a redirection that failed and 98 an execve that failed. Both differ from the
      // expected 1, so neither can pass for the tool's own status.
      if (!point(STDOUT_FILENO, c.out) || !point(STDERR_FILENO, c.err)) return 99;
      std::vector<char*> argv{const_cast<char*>(program.c_str())}, envp;
      for (const auto& arg : c.args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      return 98;
    });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.reported);
  }
}

// ",A" gives an empty first serial. info refuses it with a ValueError that nothing handles, so a
// traceback follows, the status is 1 and meter A is never announced.
TEST_F(TavikWithMediator, UnhandledFailureEndsWithStatusOneAndStopsTheList) {
  auto failed = run({"--serials", ",A", "info"}, env());
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "\nrunning 'info' for meter  ...\n\nTraceback (most recent call last):\n"
                        "ValueError: Serial required for info command\n");
}

TEST_F(TavikWithMediator, CsvThatCannotBeWrittenEndsWithItsFileAndReasonAndStatusOne) {
  // A regular file stands where the CSV's directory should be, so creating the CSV fails with
  // ENOTDIR.
  const auto blocker = home.write("blocker", "");
  const std::string csv = (blocker / "intervals.csv").string();
  // One block of no channels and no intervals.
  mediator.script(MediatorRpc::SendRawMessage, {{.payload = std::string("\x2f\x49\x2d\x00\x07\x08\x00\x00\x00", 9)}});
  auto result = run({"-s", "VRM0123456789", "polyphase_intervals", "--day", "2025-02-20T00:00:00+00:00", "--csv", csv},
                    env());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Traceback (most recent call last):\nOSError: [Errno 20] Not a directory: '" + csv + "'\n");
  // The blocking file stays empty, so nothing was written to it in place of the CSV.
  EXPECT_EQ(qv_test::read_file(blocker), "");
}

TEST_F(TavikWithMediator, InterruptEndsWithItsLineAndStatusOne) {
  // The reply is held for 20 seconds, well past the one-second interrupt, so the tool is still
  // waiting on meter A.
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
  // Only meter A is announced. The interrupt line follows, and B never starts.
  EXPECT_EQ(result.err, announced("A") + "\nKeyboardInterrupt: Operation cancelled by user.\n");
}

// `tavik list --json | less`, then Ctrl-C while less waits: the tool's write
// is blocked on a full pipe that nobody reads, and the interrupt still ends
// it at once, with its line and status 1.
TEST_F(TavikWithMediator, InterruptEndsPromptlyWhileAWriteIsBlocked) {
  // Five thousand entries make the JSON output larger than the pipe can hold, so the tool's write
  // blocks.
  std::string meters = "[";
  for (int i = 0; i < 5000; ++i) meters += std::string(i > 0 ? "," : "") + R"({"name":"meter )" + std::to_string(i) + R"("})";
  mediator.script(MediatorRpc::GetMeters, {{.payload = meters + "]"}});
  int out[2], err[2];
  // O_CLOEXEC keeps these pipe ends out of the spawned program. The descriptors that dup2 creates
  // do not inherit the flag, so the tool still gets its standard streams.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  const std::string program = qv_test::bin_path("tavik").string();
  std::vector<std::string> environment{"HOME=" + home.path().string(), "MEDIATOR_SERVER=" + mediator.address()};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
  }
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>("list"), const_cast<char*>("--json"),
                          nullptr};
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // The tool is started with only this environment, and standard output and standard error go to
  // the two pipes.
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);

  // The pipe fills up and stays full: the tool is blocked in its write.
  const int capacity = ::fcntl(out[0], F_GETPIPE_SZ);
  int queued = 0;
  // Polls every 50 ms, for at most 600 tries (about 30 s), until FIONREAD reports as many queued
  // bytes as the pipe's capacity.
  for (int tries = 0; tries < 600 && queued < capacity; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::ioctl(out[0], FIONREAD, &queued);
  }
  ASSERT_EQ(queued, capacity);
  ::kill(pid, SIGINT);
  const auto interrupted = std::chrono::steady_clock::now();
  int raw = 0;
  // Waits up to five seconds for the tool to exit after the interrupt, polling without blocking.
  while (::waitpid(pid, &raw, WNOHANG) == 0 && std::chrono::steady_clock::now() - interrupted < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto took = std::chrono::steady_clock::now() - interrupted;
  // A tool still running after that is killed and reaped so that it cannot outlive the test. The
  // timing check below then fails.
  if (::waitpid(pid, &raw, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &raw, 0);
  }
  EXPECT_LT(took, std::chrono::seconds(1));
  EXPECT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 1);
  // A single read of up to 4096 bytes after the tool has ended takes whatever reached standard
  // error.
  std::string reported(4096, '\0');
  const ssize_t got = ::read(err[0], reported.data(), reported.size());
  reported.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  EXPECT_EQ(reported, "\nKeyboardInterrupt: Operation cancelled by user.\n");
  ::close(out[0]);
  ::close(err[0]);
}

// Every secret variable set, in the environment and in the settings file (the
// certificates working, the rest canaries): no path of the tool, at debug
// level, shows one on either stream (run_program searches both).
TEST_F(TavikProgram, NoPathShowsASecret) {
  // The certificates are made for the server name that the client expects, and the fake mediator
  // serves them over TLS.
  const qv_test::TestCertificates certs(quarn_vorare::mediator::grpc::MEDIATOR_TLS_SERVER_NAME);
  qv_test::FakeMediator tls_mediator(certs.server_tls());
  auto env = qv_test::canary_environment();
  std::string settings = "ENV=test\nSOCKS_HOST=127.0.0.1\nSOCKS_PORT=9\nSOCKS_USERNAME=u\nSUPABASE_URL=http://127.0.0.1:9\n";
  // These four canaries move into the settings file and are erased from the environment, because a
  // value in the environment would win over the file's.
  for (const char* name : {"SOCKS_PASSWORD", "SUPABASE_ANON_KEY", "SUPABASE_ACCESS_TOKEN", "FLY_API_TOKEN"}) {
    settings += std::string(name) + "=" + env[name] + "\n";
    env.erase(name);  // the environment would win over the file
  }
  home.write(".quarn/vorare.env", settings);
  env["MEDIATOR_SERVER"] = tls_mediator.address();
  // The client certificate, key and CA are handed over as base64 of their PEM text.
  env["MEDIATOR_CLIENT_CERT"] = qv_test::base64(certs.client_cert_pem);
  env["MEDIATOR_CLIENT_KEY"] = qv_test::base64(certs.client_key_pem);
  env["MEDIATOR_CA_CERT"] = qv_test::base64(certs.ca_pem);
  // Returns a copy of the base environment with some variables replaced and others removed,
  // leaving env itself unchanged for the next case.
  auto with = [&](std::map<std::string, std::string> changes, std::vector<std::string> unset = {}) {
    auto changed = env;
    for (auto& [key, value] : changes) changed[key] = value;
    for (const auto& key : unset) changed.erase(key);
    return changed;
  };
  const auto blocker = home.write("blocker", "");
  const std::string csv = (blocker / "intervals.csv").string();
  const std::vector<std::string> csq{"--verbose", "-s", "VRM0123456789", "csq"};
  const std::vector<std::string> serial_to_name{"--verbose", "-s", "VRM0123456789", "serial_to_name"};
  const qv_test::MediatorReply signal{.payload = std::string("\x11", 1)};
  const qv_test::MediatorReply intervals{.payload = std::string("\x2f\x49\x2d\x00\x07\x08\x00\x00\x00", 9)};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    qv_test::MediatorReply reply;
    int status;
  };
  // Each case gives the status it expects. A meter error, a mediator signed by another CA and an
  // unreachable mediator end with 0, like other meter failures. Broken or incomplete client
  // certificates end with 1.
  const std::vector<Case> cases{
      {"read over mutual TLS", csq, env, signal, 0},
      {"meter error", csq, env, {.code = ::grpc::StatusCode::INTERNAL, .details = "meter did not answer"}, 0},
      {"mediator signed by another CA", csq, with({{"MEDIATOR_CA_CERT", qv_test::base64(certs.other_ca_pem)}}), signal,
       0},
      {"certificate text that is no certificate", csq,
       with({{"MEDIATOR_CLIENT_KEY", qv_test::base64(qv_test::secret_canary("MEDIATOR_CLIENT_KEY"))}}), signal, 1},
      {"certificate text that is no certificate, for serial_to_name", serial_to_name,
       with({{"MEDIATOR_CLIENT_KEY", qv_test::base64(qv_test::secret_canary("MEDIATOR_CLIENT_KEY"))}}), signal, 1},
      {"key of another certificate, for serial_to_name", serial_to_name,
       with({{"MEDIATOR_CLIENT_KEY", qv_test::base64(certs.server_key_pem)}}), signal, 1},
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
    // Both calls are scripted with the case's reply, so a read and a raw message get the same
    // answer.
    tls_mediator.script(qv_test::MediatorRpc::ReadElement, {c.reply});
    tls_mediator.script(qv_test::MediatorRpc::SendRawMessage, {c.reply});
    // Going by the comment above, run_program searches both streams for the canaries. The loop
    // itself checks only the status.
    const qv_test::ChildResult result = run(c.args, c.env);
    EXPECT_EQ(result.status, c.status) << result.err;
  }
}
