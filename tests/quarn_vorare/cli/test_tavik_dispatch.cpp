// The dispatch, result printing and facade commands of tavik, with the meter
// API part replaced through the tool's loader seam. Each case runs in a child
// process, since the tool prints and may end the process.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include <map>

#include "quarn_vorare/cli/tavik.hpp"
#include "quarn_vorare/mediator/mediator_client_exception.hpp"
#include "quarn_vorare/util/errors.hpp"
#include "support/support.hpp"

namespace qc = quarn_vorare::cli;
namespace qv = quarn_vorare::util;
using qv::Value;
using qv::ValueMap;

namespace {

// An API part whose operations answer from a table; each records its calls.
class TableApi : public qc::MeterApiPart {
 public:
  // Operations keyed by the command name that the tool asks for. A name that is absent here makes
  // find answer nullopt, so the tool sees the command as unknown to the API part.
  std::map<std::string, qc::Operation> operations;
  // A std::map keyed by std::string with the default std::less cannot look up a string_view
  // directly, so the name is copied into a std::string before the search.
  std::optional<qc::Operation> find(std::string_view name) override {
    auto it = operations.find(std::string(name));
    if (it == operations.end()) return std::nullopt;
    // Hands back a copy of the stored Operation, so the tool never holds a reference into the
    // table.
    return it->second;
  }
};

// Builds an Operation whose callable ignores the serial and the named arguments and returns the
// same value on every call. takes_serial defaults to true, and the meter list cases pass false
// because list runs with no serial.
qc::Operation answer(Value value, bool takes_serial = true) {
  // The lambda captures the value by copy, so the Operation keeps its answer after the caller's
  // Value goes away.
  return {takes_serial, [value](const auto&, const ValueMap&) { return value; }};
}

// Runs a body with the API part built from `make`, in a child with a minimal
// environment and settings, and returns what it printed.
qv_test::ChildResult with_api(std::function<void(TableApi&)> make, std::function<void()> body) {
  // The environment below is set inside the child, so these variables never reach the test process
  // or the next case.
  return qv_test::run_in_child([&] {
    ::setenv("MEDIATOR_SERVER", "127.0.0.1:1", 1);
    ::setenv("HOME", "/nonexistent-home", 1);
    // Replaces the tool's loader seam and ignores the loader's arguments. Each time the tool asks
    // for an API part, a fresh TableApi is built and filled by make, which is captured by value so
    // that it lives as long as the loader does.
    qc::api_loader() = [make](const auto&, const auto&) {
      auto api = std::make_unique<TableApi>();
      make(*api);
      return api;
    };
    // If body throws something that nothing catches, the child does not reach the 0 below. The
    // tests compare the status, so an unexpected failure shows up there.
    body();
    return 0;
  });
}

// These are the two global options that every command receives. Cases copy the map and add their
// own keys. The named-arguments test shows that both keys are removed before an operation sees the
// map.
ValueMap global_args() { return ValueMap{{"log_level", 30}, {"verbose", false}}; }

}  // namespace

// Each case pairs a command with what its operation returns and the exact standard output. Scalars
// print as name=value, and booleans print as True. Some commands print their result without the
// name: the write commands, obis_read and clock_time_read. A null result prints nothing. Maps and
// lists print as JSON indented by two spaces, with non-ASCII characters escaped, Decimals written
// as text and date-times with a space separator. polyphase_intervals prints nothing even for a
// map.
TEST(TavikDispatch, ResultsPrintByKind) {
  qv::ValueMap map{{"a", 1}, {"é", *qv::Decimal::parse("15.00")}, {"when", qv::DateTime::parse_iso("2024-08-21T14:00:00+01:00")}};
  struct Case {
    std::string command;
    Value result;
    std::string out;
  };
  const Case cases[] = {
      {"csq", 17, "csq=17\n"},
      {"csq", 0, "csq=0\n"},
      {"prepay_enabled", true, "prepay_enabled=True\n"},
      {"prepay_enabled_write", true, "True\n"},
      {"firmware_version", "", "firmware_version=\n"},
      {"obis_read", "", "\n"},
      {"prepay_balance", *qv::Decimal::parse("15.00"), "prepay_balance=15.00\n"},
      {"instantaneous_voltage", 240.0, "instantaneous_voltage=240.0\n"},
      {"clock_time_write", Value(), ""},
      {"tariffs_future_read", ValueMap{}, "{}\n"},
      {"event_log", qv::ValueList{}, "[]\n"},
      {"tariffs_active_read", map,
       "{\n  \"a\": 1,\n  \"\\u00e9\": \"15.00\",\n  \"when\": \"2024-08-21 14:00:00+01:00\"\n}\n"},
      {"polyphase_intervals", ValueMap{{"rows", 3}}, ""},
      {"clock_time_read", qv::DateTime::parse_iso("2024-08-21T14:00:00"), "2024-08-21 14:00:00\n"},
  };
  // Each case gets its own child and its own API part, so output or an exit from one command
  // cannot reach the next.
  for (const auto& c : cases) {
    auto result = with_api([&](TableApi& api) { api.operations[c.command] = answer(c.result); },
                           [&] { qc::run_command("VRM1", c.command, global_args()); });
    // The child's standard error is added to the message to help diagnose a non-zero status.
    EXPECT_EQ(result.status, 0) << c.command << result.err;
    EXPECT_EQ(result.out, c.out) << c.command;
  }
}

// A MediatorClientException thrown by an operation is caught for each serial in turn. It is
// reported on standard error, and the next serial still runs, so the status stays 0 and standard
// output stays empty.
TEST(TavikDispatch, MeterFailuresAreLoggedAndTheRunGoesOn) {
  struct Case {
    std::string code;
    std::string line;
  };
  // VORARE_CONNECTION_FAILURE maps to a fixed sentence without the code or the message. Any other
  // code prints as "Failure [CODE: message]".
  const Case cases[] = {
      {"VORARE_CONNECTION_FAILURE", "Failed to connect to meter\n"},
      {"MEDIATOR_UNAVAILABLE", "Failure [MEDIATOR_UNAVAILABLE: mediator down]\n"},
  };
  for (const auto& c : cases) {
    auto result = with_api(
        [&](TableApi& api) {
          // The return type is spelled out as Value because the body only throws. Without it the
          // lambda would return void and would not fit an Operation.
          api.operations["csq"] = {true, [code = c.code](const auto&, const ValueMap&) -> Value {
                                     throw quarn_vorare::mediator::MediatorClientException(code, "mediator down");
                                   }};
        },
        [] { qc::run_command_for_serials({"A", "B"}, "csq", global_args()); });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    // For each serial, the announcement is framed by blank lines and then followed by that
    // serial's failure line, in list order.
    EXPECT_EQ(result.err, "\nrunning 'csq' for meter A ...\n\n" + c.line + "\nrunning 'csq' for meter B ...\n\n" + c.line);
  }
}

// The operation echoes the serial, the number of named arguments it received and the value of
// log_idx. This shows exactly what reaches it for each serial.
TEST(TavikDispatch, NamedArgumentsReachTheOperationAndEachSerialGetsItsOwnCopy) {
  auto result = with_api(
      [](TableApi& api) {
        api.operations["event_log"] = {true, [](const std::optional<std::string>& serial, const ValueMap& kwargs) {
                                         // Dereferencing the serial assumes it is present, which a
                                         // command that takes a serial is given here for both
                                         // serials.
                                         return Value(*serial + ":" + std::to_string(kwargs.size()) + ":" +
                                                      std::to_string(kwargs.at("log_idx").as_integer()));
                                       }};
      },
      [] {
        // The map holds three keys: the two global options and log_idx. The operation reports a
        // size of 1, so only log_idx gets through.
        ValueMap kwargs = global_args();
        kwargs.set("log_idx", 3);
        // The empty string is a serial in its own right, unlike nullopt, and runs like any other.
        qc::run_command_for_serials({"A", ""}, "event_log", kwargs);
      });
  EXPECT_EQ(result.status, 0) << result.err;
  // The second serial also sees size 1 and log_idx 3. Removing the global keys for the first
  // serial therefore did not change the map that the second serial was built from.
  EXPECT_EQ(result.out, "A:1:3\n:1:3\n");  // the empty serial reaches the operation unchanged
}

// The level handed to the loader is 10 when verbose is set, whatever log_level says. Otherwise it
// is log_level as given, and with neither key it is nullopt.
TEST(TavikDispatch, VerboseWinsOverTheLogLevel) {
  auto result = qv_test::run_in_child([] {
    ::setenv("MEDIATOR_SERVER", "127.0.0.1:1", 1);
    // The loader records the level of each call. The printf below reads the first three entries,
    // so this expects the loader to be called once for each run_command.
    std::vector<std::optional<int>> levels;
    qc::api_loader() = [&levels](const auto&, const std::optional<int>& level) {
      levels.push_back(level);
      auto api = std::make_unique<TableApi>();
      api->operations["csq"] = answer(1);
      return api;
    };
    qc::run_command("A", "csq", ValueMap{{"log_level", 40}, {"verbose", true}});
    qc::run_command("A", "csq", ValueMap{{"log_level", 40}, {"verbose", false}});
    qc::run_command("A", "csq", ValueMap{});
    // This prints "10 40 0". The first run has verbose set over log_level 40, the second passes 40
    // through, and the third has no level at all.
    std::printf("%d %d %d\n", *levels[0], *levels[1], levels[2].has_value());
    return 0;
  });
  // The three csq=1 lines come first because each run_command prints its result before the printf
  // runs.
  EXPECT_EQ(result.out, "csq=1\ncsq=1\ncsq=1\n10 40 0\n");
}

// A command whose operation takes a serial, run with nullopt, throws ValueError naming the
// command. It is caught here so that the child ends normally and its message reaches standard
// output.
TEST(TavikDispatch, CommandNeedingASerialFailsWithoutOne) {
  auto result = with_api([](TableApi& api) { api.operations["csq"] = answer(1); },
                         [] {
                           try {
                             qc::run_command(std::nullopt, "csq", global_args());
                           } catch (const qv::ValueError& error) {
                             std::printf("%s", error.what());
                           }
                         });
  EXPECT_EQ(result.out, "Command 'csq' requires a serial number");
}

// The loader itself throws. Constructing the CLI with only a serial prints one failure line on
// standard error and rethrows the same OSError. With the second argument, construction fails with
// an Error whose message is printed once on its own and again inside a failure line.
TEST(TavikDispatch, FailedConstructionPrintsTheFailureLine) {
  auto result = qv_test::run_in_child([] {
    ::setenv("MEDIATOR_SERVER", "127.0.0.1:1", 1);
    qc::api_loader() = [](const auto&, const auto&) -> std::unique_ptr<qc::MeterApiPart> {
      // The message holds a single quote and double quotes. In the failure line's exception part,
      // the single quote is escaped with a backslash inside single quotes, and the double quotes
      // stay as they are.
      throw qv::OSError("it's \"gone\"");
    };
    try {
      qc::TAVIKCLI cli("A");
    } catch (const qv::OSError&) {
      std::printf("passed on");
    }
    try {
      qc::TAVIKCLI cli("A", "emnify-1");
    } catch (const qv::Error& error) {
      std::printf(" | %s", error.what());
    }
    return 0;
  });
  EXPECT_EQ(result.out, "passed on | emnify_id lookup is not yet supported.");
  // Standard error holds three lines in order: the OSError failure line, the lookup message alone,
  // and that message again as a failure line with the Exception kind.
  EXPECT_EQ(result.err,
            "Failure: [it's \"gone\"], exception ['OSError: it\\'s \"gone\"']\n"
            "emnify_id lookup is not yet supported.\n"
            "Failure: [emnify_id lookup is not yet supported.], exception ['Exception: emnify_id lookup is not yet "
            "supported.']\n");
}

// A meter_info answer that parses as JSON is re-indented by two spaces with non-ASCII characters
// escaped. Any other text is printed as it stands, followed by a newline.
TEST(TavikFacade, InfoReindentsJsonAndFallsBackToTheText) {
  struct Case {
    std::string answer;
    std::string out;
  };
  const Case cases[] = {
      {R"({"serial":"VRM1","shadow":{"csq":17,"name":"Café"}})",
       "{\n  \"serial\": \"VRM1\",\n  \"shadow\": {\n    \"csq\": 17,\n    \"name\": \"Caf\\u00e9\"\n  }\n}\n"},
      {"meter not found", "meter not found\n"},
  };
  for (const auto& c : cases) {
    auto result = with_api([&](TableApi& api) { api.operations["meter_info"] = answer(c.answer); },
                           [] { qc::run_command("VRM1", "info", global_args()); });
    EXPECT_EQ(result.out, c.out);
  }
  // An empty-string serial is refused by info with its own ValueError message. The output shows
  // only that message, not the "{}" answer.
  auto empty = with_api([](TableApi& api) { api.operations["meter_info"] = answer("{}"); },
                        [] {
                          try {
                            qc::run_command("", "info", global_args());
                          } catch (const qv::ValueError& error) {
                            std::printf("%s", error.what());
                          }
                        });
  EXPECT_EQ(empty.out, "Serial required for info command");
}

// A map answer prints as indented JSON and a double prints as a plain number. A Decimal makes the
// printer throw TypeError, because JSON output has no Decimal form here.
TEST(TavikFacade, ClockDriftPrintsJsonAndRefusesWhatJsonCannotHold) {
  auto map = with_api([](TableApi& api) { api.operations["meter_clock_drift"] = answer(ValueMap{{"drift_seconds", 4}}); },
                      [] { qc::run_command("VRM1", "clock_drift", global_args()); });
  EXPECT_EQ(map.out, "{\n  \"drift_seconds\": 4\n}\n");
  auto number = with_api([](TableApi& api) { api.operations["meter_clock_drift"] = answer(-2.5); },
                         [] { qc::run_command("VRM1", "clock_drift", global_args()); });
  EXPECT_EQ(number.out, "-2.5\n");
  auto decimal = with_api([](TableApi& api) { api.operations["meter_clock_drift"] = answer(*qv::Decimal::parse("1.5")); },
                          [] {
                            try {
                              qc::run_command("VRM1", "clock_drift", global_args());
                            } catch (const qv::TypeError& error) {
                              std::printf("%s", error.what());
                            }
                          });
  EXPECT_EQ(decimal.out, "Object of type Decimal is not JSON serializable");
}

// The bands, by their edges: 0 or less, and a missing csq, are red. 1 to 7, 8 to 12, 13 to 17 and
// 18 to 22 each have their own colour, and 23 upwards is green. For example, 7 and 8 fall on
// different sides of a boundary, and -3 falls with 0.
TEST(TavikFacade, SignalDotsFollowTheBands) {
  const std::pair<std::optional<std::int64_t>, std::string> cases[] = {
      {0, "rgb(255,0,0)"},     {1, "rgb(255,128,0)"},   {7, "rgb(255,128,0)"},  {8, "rgb(255,192,0)"},
      {12, "rgb(255,192,0)"},  {13, "rgb(255,255,0)"},  {17, "rgb(255,255,0)"}, {18, "rgb(128,255,0)"},
      {22, "rgb(128,255,0)"},  {23, "rgb(0,255,0)"},    {99, "rgb(0,255,0)"},   {-3, "rgb(255,0,0)"},
      {std::nullopt, "rgb(255,0,0)"},
  };
  // A dot is a markup pair of the same colour around a single ●.
  for (const auto& [csq, colour] : cases) EXPECT_EQ(qc::rich_signal_circle(csq), "[" + colour + "]●[/" + colour + "]");
  // A status colour given by name is wrapped unchanged.
  EXPECT_EQ(qc::rich_status_circle("green"), "[green]●[/green]");
}

// Rows are sorted by name in byte order, and a row with no name counts as an empty name. That
// gives S1 (no name), then "B", then the two "a" rows. S3 stays before S4, so equal names keep the
// order of the answer. The table goes to standard error.
TEST(TavikFacade, MeterListSortsByNameAndShowsTableOrJson) {
  const std::string meters =
      R"([{"name":"a","serial":"S3","csq":23,"health":"healthy","esco":"bexo","hardware":"h","feeder":"f"},)"
      R"({"serial":"S1"},{"name":"B","serial":"S2","csq":5,"health":"Healthy"},{"name":"a","serial":"S4"}])";
  // The list operation takes no serial, so it is registered with takes_serial false.
  auto table = with_api([&](TableApi& api) { api.operations["meter_list"] = answer(meters, false); },
                        [] { qc::run_command(std::nullopt, "list", [] {
                          auto kwargs = global_args();
                          kwargs.set("json_output", false);
                          kwargs.set("esco", Value());
                          return kwargs;
                        }()); });
  // The table is written only to standard error. Because standard error is not a terminal here,
  // the dots carry no colour.
  EXPECT_EQ(table.out, "");
  EXPECT_EQ(table.err,
            "┌──────┬────────┬──────┬────────┬────────┬──────────┬────────┐\n"
            "│ esco │ serial │ name │ signal │ health │ hardware │ feeder │\n"
            "├──────┼────────┼──────┼────────┼────────┼──────────┼────────┤\n"
            "│      │ S1     │      │ ●      │ ●      │          │        │\n"
            "│      │ S2     │ B    │ ●      │ ●      │          │        │\n"
            "│ bexo │ S3     │ a    │ ●      │ ●      │ h        │ f      │\n"
            "│      │ S4     │ a    │ ●      │ ●      │          │        │\n"
            "└──────┴────────┴──────┴────────┴────────┴──────────┴────────┘\n");

  std::optional<std::string> esco_seen;
  auto json = with_api(
      [&](TableApi& api) {
        // The operation writes the esco it received to standard error, so the test can see the
        // option passed through as text. It answers two objects in the wrong order.
        api.operations["meter_list"] = {false, [](const auto&, const ValueMap& kwargs) {
                                          std::fprintf(stderr, "esco=%s\n", kwargs.at("esco").as_text().c_str());
                                          return Value(R"([{"name":"Zoë"},{"serial":"S1"}])");
                                        }};
      },
      [] {
        auto kwargs = global_args();
        kwargs.set("json_output", true);
        kwargs.set("esco", "bexo");
        qc::run_command(std::nullopt, "list", kwargs);
      });
  EXPECT_EQ(json.err, "esco=bexo\n");
  // The JSON output is sorted too: the nameless object comes before "Zoë", and the ë is escaped.
  EXPECT_EQ(json.out, "[\n  {\n    \"serial\": \"S1\"\n  },\n  {\n    \"name\": \"Zo\\u00eb\"\n  }\n]\n");
}

// On a terminal the dots show in colour. A whole csq beyond 64 bits is
// compared by its value: far above 22 is the top band, far below 1 none.
TEST(TavikFacade, SignalDotsOfCsqBeyondSixtyFourBitsKeepTheirBand) {
  // Four csq values: one above the 64-bit range, the largest unsigned 64-bit value, one far below,
  // and 23.0 written with a fraction part. Judging by the expected colours, the first two get the
  // top band, and both the third and 23.0 get red.
  const std::string meters =
      R"([{"name":"a","csq":89441000123456789012345},{"name":"b","csq":18446744073709551615},)"
      R"({"name":"c","csq":-89441000123456789012345},{"name":"d","csq":23.0}])";
  auto result = with_api([&](TableApi& api) { api.operations["meter_list"] = answer(meters, false); },
                         [] {
                           // Standard error becomes a terminal, in raw mode so that
                           // line ends arrive as written.
                           const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
                           ::grantpt(terminal);
                           ::unlockpt(terminal);
                           // This opens the terminal's other side by name. O_NOCTTY keeps it from
                           // becoming the child's controlling terminal.
                           const int screen = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY);
                           termios mode{};
                           ::tcgetattr(screen, &mode);
                           ::cfmakeraw(&mode);
                           ::tcsetattr(screen, TCSANOW, &mode);
                           ::dup2(screen, STDERR_FILENO);
                           // A null esco means the list asks for every ESCO.
                           auto kwargs = global_args();
                           kwargs.set("json_output", false);
                           kwargs.set("esco", Value());
                           qc::run_command(std::nullopt, "list", kwargs);
                           ::fcntl(terminal, F_SETFL, O_NONBLOCK);
                           char buffer[4096];
                           // Everything the tool wrote to the terminal is copied to standard
                           // output, which the parent receives as result.out.
                           for (ssize_t n; (n = ::read(terminal, buffer, sizeof buffer)) > 0;) {
                             std::fwrite(buffer, 1, static_cast<std::size_t>(n), stdout);
                           }
                         });
  ASSERT_EQ(result.status, 0) << result.err;
  const std::pair<std::string, std::string> rows[] = {
      {"a", "0;255;0"}, {"b", "0;255;0"}, {"c", "255;0;0"}, {"d", "255;0;0"}};
  for (const auto& [name, colour] : rows) {
    // Finds each row by its name cell. The name column is four wide because of its header, so a
    // one-letter name is followed by four spaces.
    const std::size_t at = result.out.find("│ " + name + "    │ ");
    ASSERT_NE(at, std::string::npos) << name << ": " << result.out;
    const std::string line = result.out.substr(at, result.out.find('\n', at) - at);
    // On a terminal the dot is wrapped in a 24-bit colour escape, 38;2;r;g;b, and a reset. It is
    // then padded to the six-column signal cell.
    EXPECT_NE(line.find("│ \x1b[38;2;" + colour + "m●\x1b[0m      │"), std::string::npos) << name << ": " << line;
  }
}

// An answer that cannot be read as a JSON list leads to one line on standard error, and then an
// exception is thrown to the caller. The cases cover text that is not JSON, an unterminated string
// holding markup brackets, a JSON object, and two lists joined by a NUL byte.
TEST(TavikFacade, UnparsableMeterListFailsAfterOneLine) {
  struct Case {
    std::string answer;
    std::string line;  // the reader's message quotes the answer as it stands
  };
  const Case cases[] = {
      {"not json", "Failed to parse meters data: [json.exception.parse_error.101] parse error at line 1, column 2: "
                   "syntax error while parsing value - invalid literal; last read: 'no'\n"},
      {R"(["[red]x[/red])",
       "Failed to parse meters data: [json.exception.parse_error.101] parse error at line 1, column 15: syntax error "
       "while parsing value - invalid string: missing closing quote; last read: '\"[red]x[/red]'\n"},
      {"{}", "Failed to parse meters data: the meter list is not a JSON list\n"},
      // The JSON reader would end the answer at the NUL and show meter A alone.
      {std::string(R"([{"name":"A"}])") + '\0' + R"([{"name":"B"}])",
       "Failed to parse meters data: [json.exception.parse_error.101] parse error at byte 15: syntax error - JSON text "
       "cannot hold a NUL byte\n"},
  };
  for (const Case& c : cases) {
    auto result = with_api([&](TableApi& api) { api.operations["meter_list"] = answer(c.answer, false); },
                           [] {
                             auto kwargs = global_args();
                             kwargs.set("json_output", true);
                             kwargs.set("esco", Value());
                             try {
                               qc::run_command(std::nullopt, "list", kwargs);
                             } catch (const std::exception&) {
                               // Written after the tool's own line, so standard error shows that
                               // the line came first and the failure then propagated.
                               std::fprintf(stderr, "passed on\n");
                             }
                           });
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.line + "passed on\n");
  }
}
