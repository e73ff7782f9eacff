// The built tavik program on a pseudo-terminal: what the operator's screen
// shows once it ends. The status line is transient: whatever the command
// prints, however it ends, no status text stays on the screen and every
// answer stands on a line of its own.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "support/mediator/fake_mediator.hpp"
#include "support/mediator/test_certificates.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;

namespace {

using qv_test::MediatorReply;
using qv_test::MediatorRpc;
using Rows = std::vector<std::string>;

class TavikOnTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    // The staging env file, with vorare.env a symlink to it, is the configured environment that
    // the cases read: env_show is expected to print "staging", and env_set test fails because no
    // vorare.test.env exists beside it.
    home.write(".quarn/vorare.staging.env", "ENV=staging\n");
    fs::create_symlink(home.path() / ".quarn/vorare.staging.env", home.path() / ".quarn/vorare.env");
  }
  // TearDown runs after every test, including one whose assertions failed, so the mediator is
  // released whatever the outcome.
  void TearDown() override { mediator.release(); }

  // The program path goes first and the caller's arguments follow it, so args are the command line
  // after the program name. react goes to run_on_terminal unchanged; in these tests it receives
  // the output shown so far and the child's pid.
  qv_test::ChildResult run(const std::vector<std::string>& args,
                           const std::function<std::string(std::string_view, int)>& react = {},
                           const std::map<std::string, std::string>& extra = {}) {
    qv_test::ProgramRun program;
    program.args = {qv_test::bin_path("tavik").string()};
    program.args.insert(program.args.end(), args.begin(), args.end());
    program.env = {{"HOME", home.path().string()},
                   {"PATH", "/usr/bin:/bin"},
                   {"MEDIATOR_SERVER", mediator.address()},
                   {"TERM", "xterm-256color"}};
    // Overrides are applied after the defaults, so they can replace TERM or MEDIATOR_SERVER. An
    // empty value erases the key instead of setting it empty, which is how a case gets TERM unset.
    for (const auto& [key, value] : extra) {
      if (value.empty()) program.env.erase(key);
      else program.env[key] = value;
    }
    program.cwd = home.path();
    return qv_test::run_on_terminal(program, react);
  }

  qv_test::TempDir home;
  qv_test::FakeMediator mediator;
};

// One row of the table test: the arguments, the mediator replies scripted before the run, the
// expected exit status, a status text that must appear somewhere in the raw output, and the exact
// rows left on the rendered screen.
struct ScreenCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::pair<MediatorRpc, MediatorReply>> replies;
  int status;
  std::string status_text;  // shown while the command ran
  // Rows as terminal_screen renders the final screen; an empty string is a blank row.
  Rows screen;
};

}  // namespace

TEST_F(TavikOnTerminal, NoStatusTextStaysAndEachAnswerHasItsOwnLine) {
  // The one-byte reply that the meter-read cases expect to see printed as csq=17.
  const MediatorReply signal{.payload = std::string("\x11", 1)};
  // With --serials, each meter gets a blank row, a "running ... for meter" header and a blank row
  // before its answer. In the ",A" case the empty first serial gives "meter  ..." with two spaces
  // and ends in an unhandled ValueError traceback with status 1.
  const ScreenCase cases[] = {
      {"a facade command printing inside the call", {"env_show"}, {}, 0, "Running env_show...", {"staging"}},
      {"version", {"version"}, {}, 0, "Running version...", {"0.1.0"}},
      {"a meter read", {"-s", "VRM0123456789", "csq"}, {{MediatorRpc::ReadElement, signal}}, 0, "Running csq...",
       {"csq=17"}},
      {"a list of serials, the status line drawn again for each",
       {"--serials", "A,B", "csq"},
       {{MediatorRpc::ReadElement, signal}},
       0,
       "Running csq...",
       {"", "running 'csq' for meter A ...", "", "csq=17", "", "running 'csq' for meter B ...", "", "csq=17"}},
      {"a failed env_set, which ends the program inside the call",
       {"env_set", "test"},
       {},
       1,
       "Running env_set...",
       {"ERROR: Configuration file does not exist: " + (home.path() / ".quarn/vorare.test.env").string()}},
      {"a failure that nothing handles",
       {"--serials", ",A", "info"},
       {},
       1,
       "Running info...",
       {"", "running 'info' for meter  ...", "", "Traceback (most recent call last):",
        "ValueError: Serial required for info command"}},
  };
  // The cases share one fixture, so the home directory and mediator persist from case to case;
  // replies are scripted just before the run that needs them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [rpc, reply] : c.replies) mediator.script(rpc, {reply});
    auto result = run(c.args);
    EXPECT_EQ(result.status, c.status) << result.out;
    // The status text is searched in the raw byte stream, where it was drawn while the command
    // ran. The screen comparison that follows proves it was erased afterwards.
    EXPECT_NE(result.out.find(c.status_text), std::string::npos) << result.out;
    EXPECT_EQ(qv_test::terminal_screen(result.out), c.screen) << result.out;
  }
}

// Two INTERNAL details take two paths. "failed to connect after retries" makes the mediator client
// log a warning and the tool print a plain sentence. Any other detail becomes a single Failure row
// naming the mediator, status, detail, meter and object. Both runs end with status 0.
TEST_F(TavikOnTerminal, MeterFailureLinesStandClean) {
  mediator.script(MediatorRpc::ReadElement,
                  {{.code = ::grpc::StatusCode::INTERNAL, .details = "failed to connect after retries"}});
  auto result = run({"-s", "VRM0123456789", "csq"});
  EXPECT_EQ(result.status, 0) << result.out;
  const Rows screen = qv_test::terminal_screen(result.out);
  ASSERT_EQ(screen.size(), 2u) << result.out;
  // The mediator client's own warning, logged while the status line showed.
  EXPECT_TRUE(screen[0].starts_with("20")) << screen[0];
  EXPECT_NE(screen[0].find(" [warning] quarn_vorare.mediator.grpc.client: failed to connect after retries "),
            std::string::npos)
      << screen[0];
  EXPECT_EQ(screen[1], "Failed to connect to meter");

  // A detail other than the connect message leaves no warning line, only the Failure row.
  mediator.script(MediatorRpc::ReadElement, {{.code = ::grpc::StatusCode::INTERNAL, .details = "meter did not answer"}});
  auto other = run({"-s", "VRM0123456789", "csq"});
  EXPECT_EQ(other.status, 0) << other.out;
  EXPECT_EQ(qv_test::terminal_screen(other.out),
            (Rows{"Failure [MEDIATOR_FAILURE: mediator " + mediator.address() +
                  " failed: INTERNAL: meter did not answer (meter VRM0123456789, object csq)]"}))
      << other.out;
}

// gRPC's own error lines (a TLS handshake that a plaintext mediator answers)
// come while the status line shows, like the tool's.
TEST_F(TavikOnTerminal, GrpcErrorLinesStandClean) {
  // Giving tavik a CA, client certificate and key (base64 text in the environment) makes it try
  // TLS against the fixture's plaintext mediator, so the handshake fails and gRPC writes its own
  // line.
  const qv_test::TestCertificates certs("mediator.test");
  auto result = run({"-s", "VRM0123456789", "csq"}, {},
                    {{"MEDIATOR_CA_CERT", qv_test::base64(certs.ca_pem)},
                     {"MEDIATOR_CLIENT_CERT", qv_test::base64(certs.client_cert_pem)},
                     {"MEDIATOR_CLIENT_KEY", qv_test::base64(certs.client_key_pem)}});
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_NE(result.out.find("Running csq..."), std::string::npos);
  const Rows screen = qv_test::terminal_screen(result.out);
  ASSERT_FALSE(screen.empty());
  // No row may keep the status text, even though gRPC's line was written while it showed.
  for (const auto& row : screen) EXPECT_EQ(row.find("Running"), std::string::npos) << row;
  // gRPC's log lines begin with a severity letter, E for an error.
  EXPECT_TRUE(screen.front().starts_with("E")) << screen.front();
  EXPECT_NE(screen.front().find(" Handshake failed with fatal error SSL_ERROR_SSL: "), std::string::npos)
      << screen.front();
  // The tool's own report is the last row, after gRPC's line.
  EXPECT_TRUE(screen.back().starts_with("Failure [MEDIATOR_UNAVAILABLE: ")) << screen.back();
}

// A table has its meters' rows plus four (top border, header, separator, bottom border), so one
// meter gives five. Borders first and last show that no blank row or status text precedes or
// follows it.
TEST_F(TavikOnTerminal, MeterTableStartsOnItsOwnLine) {
  mediator.script(MediatorRpc::GetMeters,
                  {{.payload = R"([{"name":"Flat 1","serial":"S1","esco":"bexo","csq":20,"health":"healthy"}])"}});
  auto result = run({"list"});
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_NE(result.out.find("Running list..."), std::string::npos);
  const Rows screen = qv_test::terminal_screen(result.out);
  ASSERT_EQ(screen.size(), 5u) << result.out;
  EXPECT_TRUE(screen.front().starts_with("┌")) << screen.front();
  EXPECT_TRUE(screen.back().starts_with("└")) << screen.back();
}

// The held reply keeps the call waiting at the mediator while the spinner runs. Ctrl-C is modelled
// by sending SIGINT once; the run must end with status 1, a blank row and the cancellation
// message.
TEST_F(TavikOnTerminal, InterruptLeavesOnlyItsLine) {
  mediator.script(MediatorRpc::ReadElement, {{.payload = std::string("\x11", 1), .hold = true}});
  bool sent = false;
  auto result = run({"-s", "VRM0123456789", "csq"}, [&](std::string_view shown, int pid) -> std::string {
    // Ctrl-C while the call waits on the mediator and the spinner turns.
    if (sent || shown.find("Running csq...") == std::string_view::npos) return "";
    // A zero timeout only polls: the signal goes out once the call is actually parked at the
    // mediator, not merely once the status text appears.
    if (!mediator.wait_for_held_call(std::chrono::milliseconds(0))) return "";
    // sent records that kill succeeded, so later callbacks do nothing and the test can check that
    // a signal was delivered.
    sent = ::kill(pid, SIGINT) == 0;
    return "";
  });
  EXPECT_TRUE(sent);
  EXPECT_EQ(result.status, 1) << result.out;
  EXPECT_EQ(qv_test::terminal_screen(result.out), (Rows{"", "KeyboardInterrupt: Operation cancelled by user."}))
      << result.out;
}

namespace {

// Texts that would act on a terminal, between two markers, and the form in
// which they must show.
struct Hostile {
  // Used only to label failures.
  const char* name;
  // The bytes sent through the mediator.
  std::string raw;
  // The form the terminal must show: each control character as a backslash escape. The C1
  // character, two UTF-8 bytes, shows as the single escape \x9b.
  std::string shown;
};

// A function-local static is built once, so every call returns the same eight texts in the same
// order; text i goes with serial S<i>.
const std::vector<Hostile>& hostile_texts() {
  static const std::vector<Hostile> texts{
      {"erase the screen", "<\x1b[2J>", "<\\x1b[2J>"},
      {"set the clipboard", "<\x1b]52;c;aGk=\x07>", "<\\x1b]52;c;aGk=\\x07>"},
      {"cursor up", "<\x1b[1A>", "<\\x1b[1A>"},
      {"carriage return", "<a\rb>", "<a\\rb>"},
      {"line feed", "<a\nb>", "<a\\nb>"},
      {"tab", "<a\tb>", "<a\\tb>"},
      {"C1 control sequence introducer", "<\xc2\x9b" "2J>", "<\\x9b2J>"},
      {"DEL", "<a\x7f" "b>", "<a\\x7fb>"},
  };
  return texts;
}

// Dumping a string through nlohmann::json gives a quoted JSON literal with its control characters
// escaped, so raw bytes can sit inside a scripted JSON payload and decode back to themselves.
std::string json_text(const std::string& text) { return nlohmann::json(text).dump(); }

// Eight texts give "S0,S1,S2,S3,S4,S5,S6,S7"; the comma goes before every entry but the first.
std::string serial_list() {
  std::string serials;
  for (std::size_t i = 0; i < hostile_texts().size(); ++i) serials += (i > 0 ? ",S" : "S") + std::to_string(i);
  return serials;
}

// Terminal columns of a row of one-column characters (ASCII, box lines,
// dots): its characters.
std::size_t columns(const std::string& row) {
  // Counts the bytes that are not UTF-8 continuation bytes (those of the form 10xxxxxx). The box
  // line "│" is three bytes but counts once.
  return static_cast<std::size_t>(
      std::count_if(row.begin(), row.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Matches a whole row exactly.
bool has_row(const Rows& rows, const std::string& row) { return std::find(rows.begin(), rows.end(), row) != rows.end(); }

// Matches a row that contains part anywhere.
bool has_row_holding(const Rows& rows, const std::string& part) {
  return std::any_of(rows.begin(), rows.end(), [&](const std::string& row) { return row.find(part) != std::string::npos; });
}

}  // namespace

// Meter names, failure details and info answers come from the registry and
// the meters through many hands: on the operator's terminal none of their
// characters may move the cursor, rewrite the screen or set the clipboard.
// Through a pipe, where scripts read the data, the bytes stay as they came.
TEST_F(TavikOnTerminal, MediatorTextShowsItsControlCharactersVisiblyOnlyOnATerminal) {
  const auto& texts = hostile_texts();
  // The piped run uses run_program with a smaller environment and no pseudo-terminal. Its table
  // and failure lines are searched in err, and the serial_to_name answers in out.
  auto on_pipe = [&](const std::vector<std::string>& args) {
    qv_test::ProgramRun program;
    program.args = {qv_test::bin_path("tavik").string()};
    program.args.insert(program.args.end(), args.begin(), args.end());
    program.env = {{"HOME", home.path().string()}, {"MEDIATOR_SERVER", mediator.address()}, {"TERM", "xterm"}};
    return qv_test::run_program(program);
  };

  {
    SCOPED_TRACE("a cell of the meter table");
    // Builds a JSON array with one meter per text, serial S<i> and the raw text as its name.
    std::string meters = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
      meters += std::string(i > 0 ? "," : "") + R"({"serial":"S)" + std::to_string(i) + R"(","name":)" +
                json_text(texts[i].raw) + "}";
    }
    mediator.script(MediatorRpc::GetMeters, {{.payload = meters + "]"}});
    const auto shown = run({"list"});
    EXPECT_EQ(shown.status, 0) << shown.out;
    const Rows screen = qv_test::terminal_screen(shown.out);
    // Eight meters plus the four border and header rows make twelve.
    ASSERT_EQ(screen.size(), texts.size() + 4) << shown.out;
    // Equal column counts on every row show that each escaped name fills its cell without shifting
    // a border.
    for (const auto& row : screen) EXPECT_EQ(columns(row), columns(screen.front())) << row;
    for (const auto& text : texts) {
      EXPECT_TRUE(has_row_holding(screen, "│ " + text.shown + " ")) << text.name << "\n" << shown.out;
      // The raw check runs on the byte stream, because a sequence that acts on the terminal may
      // leave no trace on the rendered screen.
      EXPECT_EQ(shown.out.find(text.raw), std::string::npos) << text.name;
    }
    const auto piped = on_pipe({"list"});
    EXPECT_EQ(piped.status, 0) << piped.err;
    // Through the pipe the raw bytes stand unchanged between the cell borders.
    for (const auto& text : texts) EXPECT_NE(piped.err.find("│ " + text.raw + " "), std::string::npos) << text.name;
  }
  {
    SCOPED_TRACE("the failure detail of a meter call");
    // One INTERNAL failure per text, each detail ending in that raw text.
    std::vector<MediatorReply> failures;
    for (const auto& text : texts) {
      failures.push_back({.code = ::grpc::StatusCode::INTERNAL, .details = "meter did not answer " + text.raw});
    }
    // The expected Failure row for meter S<i>, given the detail either escaped or raw.
    auto line = [&](const std::string& detail, std::size_t i) {
      return "Failure [MEDIATOR_FAILURE: mediator " + mediator.address() + " failed: INTERNAL: meter did not answer " +
             detail + " (meter S" + std::to_string(i) + ", object csq)]";
    };
    mediator.script(MediatorRpc::ReadElement, failures);
    const auto shown = run({"--serials", serial_list(), "csq"});
    EXPECT_EQ(shown.status, 0) << shown.out;
    const Rows screen = qv_test::terminal_screen(shown.out);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      EXPECT_TRUE(has_row(screen, line(texts[i].shown, i))) << texts[i].name << "\n" << shown.out;
      EXPECT_EQ(shown.out.find(texts[i].raw), std::string::npos) << texts[i].name;
    }
    mediator.script(MediatorRpc::ReadElement, failures);
    const auto piped = on_pipe({"--serials", serial_list(), "csq"});
    EXPECT_EQ(piped.status, 0) << piped.err;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // The trailing newline shows that the raw detail ends its line exactly as on the terminal,
      // only unescaped.
      EXPECT_NE(piped.err.find(line(texts[i].raw, i) + "\n"), std::string::npos) << texts[i].name;
    }
  }
  {
    // The mediator client's warning takes the detail for its event text; the
    // log shows an event's controls visibly wherever it goes.
    SCOPED_TRACE("a warning line of the mediator client");
    std::vector<MediatorReply> failures;
    for (const auto& text : texts) {
      failures.push_back({.code = ::grpc::StatusCode::INTERNAL, .details = "failed to connect after retries " + text.raw});
    }
    // This detail takes the warning path seen in MeterFailureLinesStandClean, and the warning is
    // expected followed by the escaped text and a space.
    const std::string event = " [warning] quarn_vorare.mediator.grpc.client: failed to connect after retries ";
    mediator.script(MediatorRpc::ReadElement, failures);
    const auto shown = run({"--serials", serial_list(), "csq"});
    EXPECT_EQ(shown.status, 0) << shown.out;
    const Rows screen = qv_test::terminal_screen(shown.out);
    for (const auto& text : texts) {
      EXPECT_TRUE(has_row_holding(screen, event + text.shown + " ")) << text.name << "\n" << shown.out;
      EXPECT_EQ(shown.out.find(text.raw), std::string::npos) << text.name;
    }
    mediator.script(MediatorRpc::ReadElement, failures);
    const auto piped = on_pipe({"--serials", serial_list(), "csq"});
    EXPECT_EQ(piped.status, 0) << piped.err;
    // The escaped form, not the raw one, is expected on the pipe as well.
    for (const auto& text : texts) EXPECT_NE(piped.err.find(event + text.shown + " "), std::string::npos) << text.name;
  }
  {
    SCOPED_TRACE("the answer of serial_to_name");
    std::vector<MediatorReply> answers;
    std::string names;
    for (const auto& text : texts) {
      // Each GetInfo answer is a JSON object whose name is the raw text. names collects the raw
      // names, one per line, as the exact piped output.
      answers.push_back({.payload = R"({"name":)" + json_text(text.raw) + "}"});
      names += text.raw + "\n";
    }
    mediator.script(MediatorRpc::GetInfo, answers);
    const auto shown = run({"--serials", serial_list(), "serial_to_name"});
    EXPECT_EQ(shown.status, 0) << shown.out;
    const Rows screen = qv_test::terminal_screen(shown.out);
    for (const auto& text : texts) {
      EXPECT_TRUE(has_row(screen, text.shown)) << text.name << "\n" << shown.out;
      EXPECT_EQ(shown.out.find(text.raw), std::string::npos) << text.name;
    }
    mediator.script(MediatorRpc::GetInfo, answers);
    const auto piped = on_pipe({"--serials", serial_list(), "serial_to_name"});
    EXPECT_EQ(piped.status, 0) << piped.err;
    // Exact equality: the piped output is the names in serial order, each followed by a newline
    // and nothing else.
    EXPECT_EQ(piped.out, names);
  }
}

// A serial that is not UTF-8 cannot travel in the protocol: it is refused as
// a usage error before anything starts, and no status text is left.
TEST_F(TavikOnTerminal, SerialThatIsNotUtf8IsAUsageError) {
  // The byte 0xff cannot appear in UTF-8, which the error message reports at position 3. The usage
  // status is 2.
  auto result = run({"-s", "VRM\xff", "csq"});
  EXPECT_EQ(result.status, 2) << result.out;
  // No "Running" anywhere in the raw output means the status line was never drawn.
  EXPECT_EQ(result.out.find("Running"), std::string::npos) << result.out;
  const Rows screen = qv_test::terminal_screen(result.out);
  ASSERT_FALSE(screen.empty());
  EXPECT_EQ(screen.back(), "tavik: error: argument -s: 'utf-8' codec can't decode byte 0xff in position 3: invalid utf-8");
  // The refusal comes before any request reaches the mediator.
  EXPECT_TRUE(mediator.requests().empty());
}

// Protocol Buffers reports a reply that is not UTF-8 with a line of its own,
// which must stand clean like every other line.
TEST_F(TavikOnTerminal, ProtobufLinesStandClean) {
  // The name in the reply holds the byte 0xff.
  mediator.script(MediatorRpc::GetInfo, {{.payload = "{\"name\": \"\xff\"}"}});
  auto result = run({"info", "S1"});
  EXPECT_NE(result.out.find("Running info..."), std::string::npos) << result.out;
  const Rows screen = qv_test::terminal_screen(result.out);
  ASSERT_FALSE(screen.empty()) << result.out;
  // libprotobuf's own error line is the first row.
  EXPECT_TRUE(screen.front().starts_with("[libprotobuf ERROR ")) << result.out;
  EXPECT_NE(screen.front().find("invalid UTF-8"), std::string::npos) << result.out;
  // As with the other lines written while the status line showed, none of the status text may
  // stay.
  for (const auto& row : screen) EXPECT_EQ(row.find("Running"), std::string::npos) << row;
}

// Asked to end (a timeout's SIGTERM, a closed terminal's SIGHUP), the tool
// takes its status line off and ends as the signal would have it.
TEST_F(TavikOnTerminal, TermAndHangUpTakeTheStatusLineOffAndEndByTheSignal) {
  // The same held read is interrupted once with each signal.
  for (const int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    mediator.script(MediatorRpc::ReadElement, {{.payload = std::string("\x11", 1), .hold = true}});
    bool sent = false;
    auto result = run({"-s", "VRM0123456789", "csq"}, [&](std::string_view shown, int pid) -> std::string {
      if (sent || shown.find("Running csq...") == std::string_view::npos) return "";
      if (!mediator.wait_for_held_call(std::chrono::milliseconds(0))) return "";
      sent = ::kill(pid, signal) == 0;
      return "";
    });
    EXPECT_TRUE(sent);
    // Status 128 plus the signal number, the shell's form for a death by signal: 143 for SIGTERM
    // and 129 for SIGHUP.
    EXPECT_EQ(result.status, 128 + signal) << result.out;
    // An empty screen: the status line was taken off and nothing else was printed.
    EXPECT_EQ(qv_test::terminal_screen(result.out), Rows{}) << result.out;
  }
}

// A terminal that cannot draw (TERM unset or dumb) gets neither the status
// line nor colours: no escape sequence at all.
TEST_F(TavikOnTerminal, TerminalWithoutATypeGetsNoStatusLineAndNoColour) {
  // An empty value makes run erase TERM, so "" means unset.
  for (const std::string term : {"", "dumb"}) {
    SCOPED_TRACE(term);
    mediator.script(MediatorRpc::ReadElement, {{.payload = std::string("\x11", 1)}});
    auto read = run({"-s", "VRM0123456789", "csq"}, {}, {{"TERM", term}});
    EXPECT_EQ(read.status, 0) << read.out;
    // The whole output is the answer. The \r comes from the pseudo-terminal turning each newline
    // into carriage return plus line feed.
    EXPECT_EQ(read.out, "csq=17\r\n");
    // A name holding a tab, to check escaping when no colour or status line is drawn.
    mediator.script(MediatorRpc::GetMeters, {{.payload = R"([{"name":"a\tb","serial":"S1","csq":20,"health":"healthy"}])"}});
    auto table = run({"list"}, {}, {{"TERM", term}});
    EXPECT_EQ(table.status, 0) << table.out;
    // No escape byte at all, so there are neither colours nor a status line.
    EXPECT_EQ(table.out.find('\x1b'), std::string::npos) << table.out;
    // The tab is still shown escaped: escaping depends on writing to a terminal, not on TERM.
    EXPECT_NE(table.out.find("│ a\\tb │"), std::string::npos) << table.out;
  }
}
