/*
 * Checks the tavik argument parser from cli::args_parser: the grouped and standard help, each
 * command's help, the ValueMap a command line parses into, exact refusals, the converters for log
 * levels, dates and settings, and word completion. tavik_parser gives a fresh parser named
 * "tavik". parse reads words in this process, while run_tavik calls parse_args in a forked child,
 * because help and refusals end the process, and then compares its streams and status.
 * TavikArgsTest fixes COLUMNS at 80 for each test so wrapped help has one width.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "quarn_vorare/cli/tavik_args.hpp"
#include "support/support.hpp"

namespace cli = quarn_vorare::cli;
namespace grammar = quarn_vorare::cli::grammar;
using quarn_vorare::util::ArgumentTypeError;
using quarn_vorare::util::DateTime;
using quarn_vorare::util::Microseconds;
using quarn_vorare::util::Value;
using quarn_vorare::util::ValueMap;

namespace {

// Every command name in the order it is registered.
const std::vector<std::string> kCommandNames{
    "clock_drift",
    "env_set",
    "env_show",
    "info",
    "list",
    "serial_to_name",
    "version",
    "backlight",
    "backlight_write",
    "clock_time_read",
    "clock_time_write",
    "csq",
    "daylight_savings_correction_enabled",
    "daylight_savings_correction_enabled_write",
    "event_log",
    "firmware_version",
    "hardware",
    "instantaneous_active_power",
    "instantaneous_active_power_element_a",
    "instantaneous_active_power_element_b",
    "instantaneous_voltage",
    "load_switch",
    "load_switch_write",
    "obis_read",
    "obis_write",
    "profile_log_1",
    "profile_log_2",
    "read",
    "read_element_a",
    "read_element_b",
    "serial_read",
    "three_phase_hardware_configuration",
    "three_phase_instantaneous_voltage",
    "polyphase_intervals",
    "three_phase_read",
    "three_phase_serial",
    "prepay_balance",
    "prepay_enabled",
    "prepay_enabled_write",
    "prepay_no_debt_recovery_when_emergency_credit_enabled",
    "prepay_no_standing_charge_when_power_fail_enabled",
    "prepay_send_token",
    "prepay_transaction_count",
    "tariffs_active_read",
    "tariffs_future_read",
    "tariffs_future_write",
    "tariffs_time_switches_element_a_or_single_read",
    "tariffs_time_switches_element_b_read",
};

// The usage wraps at 80 columns, its second line indented 13 spaces to sit under the text after
// "usage: tavik "; the final newline leaves the blank line before the commands.
const std::string kGroupedUsage =
    "usage: tavik [-h] [--log-level LOG_LEVEL] [--verbose] [-s S]\n"
    "             [--serials SERIALS] [--serials-file SERIALS_FILE] command ...\n"
    "\n";

// Help text starts at column 24; an option whose invocation leaves no two-space gap before that
// column, such as "--log-level LOG_LEVEL", gets its help on the next line.
const std::string kGroupedOptions =
    "options:\n"
    "  -h, --help            show this help message and exit\n"
    "  --log-level LOG_LEVEL\n"
    "                        Set logging level [debug, info, warning (default), warn, error, critical]\n"
    "  --verbose             Alias for '--log-level debug'\n"
    "  -s S                  Serial\n"
    "  --serials SERIALS     Run command for all serials in given comma delimited list\n"
    "  --serials-file SERIALS_FILE\n"
    "                        Run command for all serials in given file that has a serial per line.\n";

// Names are padded to 43 characters after a four-space indent; longer names, such as the
// 53-character prepay_no_debt_recovery_when_emergency_credit_enabled, get one space and shift
// their description. Only a description's first line is shown, and one over 50 characters keeps 47
// plus "...", so "Current three phase voltage (if three phase meter)", exactly 50, stays whole.
const std::string kGroupedCommands =
    "commands:\n"
    "\n"
    "  Management:\n"
    "    clock_drift                                Show clock time drift for a meter\n"
    "    env_set                                    Set CLI environment context [points ~/.quarn/vo...\n"
    "    env_show                                   Show current environment context\n"
    "    info                                       metadata and shadows data for a meter\n"
    "    list                                       List all meters with status\n"
    "    serial_to_name                             lookup meter name from serial\n"
    "    version                                    Show version\n"
    "\n"
    "  Core (Meter Reads/Writes):\n"
    "    backlight                                  Backlight setting\n"
    "    backlight_write                            Write backlight setting to meter\n"
    "    clock_time_read                            Current clock time on the meter\n"
    "    clock_time_write                           Update clock time with current timestamp\n"
    "    csq                                        Signal quality\n"
    "    daylight_savings_correction_enabled        Is daylight savings correction enabled?\n"
    "    daylight_savings_correction_enabled_write  Set daylight_savings_correction flag\n"
    "    event_log                                  Read a block of 10 events from the event log at...\n"
    "    firmware_version                           Firmware version code\n"
    "    hardware                                   Hardware code\n"
    "    instantaneous_active_power                 Current active power (single or combined)\n"
    "    instantaneous_active_power_element_a       Current active power (element a)\n"
    "    instantaneous_active_power_element_b       Current active power (element b)\n"
    "    instantaneous_voltage                      Current voltage\n"
    "    load_switch                                Load switch setting\n"
    "    load_switch_write                          Write load_switch setting to meter\n"
    "    obis_read                                  read a payload from an arbitrary obis / object id\n"
    "    obis_write                                 Write a payload to an arbitrary obis / object id\n"
    "    profile_log_1                              Fetch half hourly profile log 1 data for a give...\n"
    "    profile_log_2                              Fetch half hourly profile log 2 data for a give...\n"
    "    read                                       Current read - will read all available for mete...\n"
    "    read_element_a                             Current read on element A\n"
    "    read_element_b                             Current read on element B\n"
    "    serial_read                                Meter serial\n"
    "    three_phase_hardware_configuration         Three phase hardware configuration\n"
    "    three_phase_instantaneous_voltage          Current three phase voltage (if three phase meter)\n"
    "    polyphase_intervals                        Fetch three phase intervals for given time range.\n"
    "    three_phase_read                           Three phase reading\n"
    "    three_phase_serial                         Three phase meter serial\n"
    "\n"
    "  Prepay & Tariffs:\n"
    "    prepay_balance                             Current prepay balance (if in prepay mode)\n"
    "    prepay_enabled                             Is prepay mode enabled?\n"
    "    prepay_enabled_write                       Set prepay mode flag\n"
    "    prepay_no_debt_recovery_when_emergency_credit_enabled Is no debt recovery in ecredit mode enabled?\n"
    "    prepay_no_standing_charge_when_power_fail_enabled Is no standing charge when power fail enabled?\n"
    "    prepay_send_token                          Write a prepay token to the meter to topup the ...\n"
    "    prepay_transaction_count                   Count of prepay transactions (0 indexed so is n...\n"
    "    tariffs_active_read                        Current tariff settings\n"
    "    tariffs_future_read                        Future tariff settings\n"
    "    tariffs_future_write                       Write future tariffs to meter\n"
    "    tariffs_time_switches_element_a_or_single_read Time switches for element A\n"
    "    tariffs_time_switches_element_b_read       Time switches for element B\n"
    "\n";

// Builds a DateTime from wall-clock fields and a UTC offset kept as given, so 14:00 with
// minutes{60} holds 14:00 local with a one-hour offset.
DateTime at(int year, unsigned month, unsigned day, int hour, int minute, std::chrono::minutes offset) {
  const auto local = date::local_days{date::year{year} / date::month{month} / date::day{day}} +
                     std::chrono::hours{hour} + std::chrono::minutes{minute};
  return DateTime(date::local_time<Microseconds>(local), Microseconds(offset));
}

// Each call builds a new parser, so no test sees another's state; set_prog makes usage and error
// lines name "tavik".
cli::ArgsParser tavik_parser() {
  cli::ArgsParser built = cli::args_parser();
  built.parser.set_prog("tavik");
  return built;
}

// parse returns the map without acting on it: "-h" yields help set to true rather than printed
// help.
ValueMap parse(const std::vector<std::string>& words) { return tavik_parser().parser.parse(words); }

// The entries every parse gives, then those of the chosen command.
ValueMap globals_and(std::vector<ValueMap::Entry> entries, ValueMap globals = {}) {
  // Defaults for a line with no words: flags false, value options null, log_level 30 (the number
  // warning maps to) and subparser null until a command is named. globals are set before entries,
  // so an entry wins on a shared key.
  ValueMap map{{"help", false},      {"log_level", 30},         {"verbose", false},    {"s", nullptr},
               {"serials", nullptr}, {"serials_file", nullptr}, {"subparser", nullptr}};
  for (auto& [key, value] : globals) map.set(key, value);
  for (auto& [key, value] : entries) map.set(key, std::move(value));
  return map;
}

// argv[0] is "tavik", and the other pointers borrow from words, which outlives the call. Help and
// refusals end the child inside parse_args, so a return gives status 7, neither 0 nor 2, which
// marks a line that was wrongly accepted.
qv_test::ChildResult run_tavik(std::vector<std::string> words) {
  return qv_test::run_in_child([&] {
    std::vector<const char*> argv{"tavik"};
    for (const std::string& word : words) argv.push_back(word.c_str());
    tavik_parser().parser.parse_args(static_cast<int>(argv.size()), argv.data());
    return 7;
  });
}

// COLUMNS is set to 80 while each test runs, since help wrapping follows it.
class TavikArgsTest : public ::testing::Test {
 protected:
  qv_test::ScopedEnv columns_{"COLUMNS", "80"};
};

}  // namespace

// The grouped help puts the commands, group by group, between the usage and the options.
TEST_F(TavikArgsTest, GroupedHelpListsEveryCommandUnderItsGroup) {
  std::ostringstream out;
  cli::print_grouped_help(tavik_parser(), out);
  EXPECT_EQ(out.str(), kGroupedUsage + kGroupedCommands + kGroupedOptions);
}

// Usage and options stay the same though this bare parser declares no options, so only the
// commands block comes from the ArgsParser passed in. No stored groups gives no block, an empty
// list gives a header and a blank line, and an empty group gives its heading with nothing under
// it.
TEST_F(TavikArgsTest, GroupedHelpShowsOnlyTheGroupsTheParserCarries) {
  struct Case {
    const char* name;
    std::optional<std::vector<cli::CommandGroup>> groups;
    std::string commands;
  };
  const Case cases[] = {
      {"no groups stored", std::nullopt, ""},
      {"empty list of groups", std::vector<cli::CommandGroup>{}, "commands:\n\n"},
      {"group without entries", std::vector<cli::CommandGroup>{{"Empty", {}}}, "commands:\n\n  Empty:\n\n"},
      // Widths and the cut count characters: "é" is one, though two bytes.
      {"text beyond ASCII",
       std::vector<cli::CommandGroup>{
           {"Tarifs",
            {{"café", "Prix à l'unité du kilowattheure, réglés pour la période à venir", nullptr, {}},
             {"thé", "Prix à l'unité: cinquante caractères, écrits là!!.", nullptr, {}}}}},
       "commands:\n\n  Tarifs:\n"
       "    café                                       Prix à l'unité du kilowattheure, réglés pour la...\n"
       "    thé                                        Prix à l'unité: cinquante caractères, écrits là!!.\n\n"},
  };
  // The café description is cut after "la", at 47 characters, while thé's 50-character description
  // stays whole.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    cli::print_grouped_help(cli::ArgsParser{grammar::Parser({.add_help = false}), c.groups}, out);
    EXPECT_EQ(out.str(), kGroupedUsage + c.commands + kGroupedOptions);
  }
}

// The description is printed as written, with blank lines and indentation kept, between the usage
// and the arguments. [serial] in brackets is optional, setting is required, and help ends the
// child with status 0.
TEST_F(TavikArgsTest, CommandHelpShowsRawDescriptionAndEndsWithStatusZero) {
  const qv_test::ChildResult result = run_tavik({"backlight_write", "-h"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            "usage: tavik backlight_write [-h] [serial] setting\n"
            "\n"
            "Supported settings:\n"
            "\n"
            "  Single Phase Meters:\n"
            "\n"
            "    normal_sp = off until button pressed on meter\n"
            "    always_on_sp = light always on (lcd burnout!)\n"
            "    always_off_sp = light never on\n"
            "\n"
            "  Three Phase Meters:\n"
            "\n"
            "    30_seconds_turn_off_3p = turn off after 30 seconds\n"
            "    always_on_3p = light always on (lcd burnout!)\n"
            "    always_off_3p = light never on\n"
            "\n"
            "Example usage:\n"
            "\n"
            "tavik -s VRM0123456789 backlight_write normal_sp\n"
            "\n"
            "positional arguments:\n"
            "  serial      meter serial\n"
            "  setting     new backlight setting\n"
            "\n"
            "options:\n"
            "  -h, --help  show this help message and exit\n");
}

// read has no separate description, so its whole help text fills that place uncut, though the
// grouped list shortens it to 47 characters plus "...".
TEST_F(TavikArgsTest, CommandWithoutDescriptionShowsItsWholeHelpText) {
  const qv_test::ChildResult result = run_tavik({"read", "--help"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out,
            "usage: tavik read [-h] [serial]\n"
            "\n"
            "Current read - will read all available for meter type\n"
            "\n"
            "positional arguments:\n"
            "  serial      meter serial\n"
            "\n"
            "options:\n"
            "  -h, --help  show this help message and exit\n");
}

// The site is set at build time through the one constant.
TEST_F(TavikArgsTest, TokenHelpNamesTheTopUpWebsite) {
  const qv_test::ChildResult result = run_tavik({"prepay_send_token", "-h"});
  EXPECT_EQ(result.status, 0);
  // Argument names are padded to 12 characters after two spaces, as with serial in the other
  // commands.
  EXPECT_NE(result.out.find("\n  token       prepay token obtained from " + std::string(cli::PREPAY_TOKEN_WEBSITE) + "\n"),
            std::string::npos)
      << result.out;
}

// Descriptions are shown raw: a backslash at a line end, double quotes, blank lines and each
// line's leading spaces all survive into the help.
TEST_F(TavikArgsTest, DescriptionsKeepTheirBackslashesQuotesAndIndentation) {
  struct Case {
    const char* command;
    const char* line;
  };
  // Each fragment includes the newlines around it, so a whole line is pinned rather than a piece
  // inside a longer one.
  const Case cases[] = {
      {"tariffs_future_write",
       "\ntavik -s VRM0123456789 tariffs_future_write \\\n        --from-ts \"2024-08-21T06:54:00+00\" \\\n"},
      {"tariffs_future_write", "\n        --emergency-credit \"15.00\"\n\npositional arguments:\n"},
      {"obis_write", "\n  obis        - OBIS triplet (e.g. \"1.0.0\") or object id\n"},
      {"profile_log_2", "\n  tavik -s VRM0123456789 profile_log_2 --timestamp 2024-08-21T14:00\n"},
      {"event_log", "\n  0 = most recent 10 events\n  9 = oldest 10 events\n"},
      {"load_switch_write", "\nSupported settings:\n    normal_button_always\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const qv_test::ChildResult result = run_tavik({c.command, "-h"});
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find(c.line), std::string::npos) << result.out;
  }
}

// format_help lists each command on a line indented exactly four spaces. The scan keeps the word
// that starts there and skips wrapped help lines, which are indented further. The list must follow
// registration order across all groups.
TEST_F(TavikArgsTest, StandardHelpListsCommandsInRegistrationOrder) {
  const std::string help = tavik_parser().parser.format_help();
  std::vector<std::string> listed;
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    // find(' ', 4) ends the name at its first space; when the name ends the line it returns npos,
    // and substr takes the rest.
    if (line.starts_with("    ") && line[4] != ' ') listed.push_back(line.substr(4, line.find(' ', 4) - 4));
  }
  EXPECT_EQ(listed, kCommandNames);
  EXPECT_TRUE(help.starts_with("usage: tavik [-h] [--log-level LOG_LEVEL] [--verbose] [-s S]"));
  EXPECT_NE(help.find("\n  -s S                  Serial\n"), std::string::npos);
}

// The three groups hold 7, 29 and 12 entries, 48 in all, and read in order they give kCommandNames
// exactly.
TEST_F(TavikArgsTest, CommandGroupsHoldTheEntriesAsDeclared) {
  const cli::ArgsParser parser = tavik_parser();
  ASSERT_TRUE(parser._command_groups);
  const auto& groups = *parser._command_groups;
  ASSERT_EQ(groups.size(), 3u);
  const std::pair<const char*, std::size_t> expected[] = {
      {"Management", 7}, {"Core (Meter Reads/Writes)", 29}, {"Prepay & Tariffs", 12}};
  std::vector<std::string> names;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    EXPECT_EQ(groups[i].name, expected[i].first);
    EXPECT_EQ(groups[i].entries.size(), expected[i].second);
    for (const cli::CommandEntry& entry : groups[i].entries) names.push_back(entry.name);
  }
  EXPECT_EQ(names, kCommandNames);

  // env_show has no description and its setup adds nothing, so a parser it set up turns no words
  // into an empty map.
  const cli::CommandEntry& env_show = groups[0].entries[2];
  EXPECT_EQ(env_show.name, "env_show");
  EXPECT_FALSE(env_show.description);
  grammar::Parser bare;
  env_show.setup(bare);
  EXPECT_EQ(bare.parse(std::vector<std::string>{}), ValueMap{});

  // polyphase_intervals sits at index 26 of the Core group; its description keeps the example
  // lines that the grouped help drops after the first line.
  const cli::CommandEntry& polyphase = groups[1].entries[26];
  EXPECT_EQ(polyphase.name, "polyphase_intervals");
  EXPECT_EQ(polyphase.description,
            "Fetch three phase intervals for given time range.\n\nExample usage:\n\n"
            "tavik -s VRM0123456789 polyphase_intervals --start-time \"2025-02-20T00:00+00\" --end-time "
            "\"2025-02-21T00:00+00\"\n");
}

// Each case gives the whole map, so every default is checked too. A value written right after -s
// belongs to it. After "--", "-VRM1" and even "--help" become the serial, and only the first "--"
// counts, so the second becomes payload_hex. The optional leading serial is filled only when a
// command gets more words than its required positionals: event_log with "3" leaves serial null,
// and with two words the first is the serial.
TEST_F(TavikArgsTest, CommandLinesParseIntoTheirDestinations) {
  struct Case {
    std::vector<std::string> words;
    ValueMap expected;
  };
  // Log level names become numbers (info 20, FATAL 50), and "ON" or "off" become flags. Backlight
  // words become member names, so always_off_3p shares one with normal_sp. Dashed options such as
  // --start-time land in underscore keys, and "+01:00" keeps the clock time with an offset of 60
  // minutes.
  const Case cases[] = {
      {{}, globals_and({})},
      {{"-h"}, globals_and({}, {{"help", true}})},
      {{"--log-level", "info"}, globals_and({}, {{"log_level", 20}})},
      {{"--log-level", "FATAL", "--verbose", "-s", "A", "--serials", "B,C", "--serials-file", "f", "read"},
       globals_and({{"serial", nullptr}}, {{"log_level", 50},
                                           {"verbose", true},
                                           {"s", "A"},
                                           {"serials", "B,C"},
                                           {"serials_file", "f"},
                                           {"subparser", "read"}})},
      {{"read", "VRM0123456789"}, globals_and({{"serial", "VRM0123456789"}}, {{"subparser", "read"}})},
      // The serial written right after -s, and words after "--" taken as
      // positionals whatever they begin with.
      {{"-sVRM0000000001", "read"}, globals_and({{"serial", nullptr}}, {{"s", "VRM0000000001"}, {"subparser", "read"}})},
      {{"read", "--", "-VRM1"}, globals_and({{"serial", "-VRM1"}}, {{"subparser", "read"}})},
      {{"--verbose", "--", "read", "--help"},
       globals_and({{"serial", "--help"}}, {{"verbose", true}, {"subparser", "read"}})},
      {{"-sV1", "obis_write", "--", "-1.0.0", "--"},
       globals_and({{"serial", nullptr}, {"obis", "-1.0.0"}, {"payload_hex", "--"}},
                   {{"s", "V1"}, {"subparser", "obis_write"}})},
      {{"env_show"}, globals_and({}, {{"subparser", "env_show"}})},
      {{"env_set", "prod"}, globals_and({{"env", "prod"}}, {{"subparser", "env_set"}})},
      {{"list"}, globals_and({{"json_output", false}, {"esco", nullptr}}, {{"subparser", "list"}})},
      {{"list", "--json", "--esco", "bexo"},
       globals_and({{"json_output", true}, {"esco", "bexo"}}, {{"subparser", "list"}})},
      {{"event_log", "3"}, globals_and({{"serial", nullptr}, {"log_idx", 3}}, {{"subparser", "event_log"}})},
      {{"event_log", "VRM0123456789", "3"},
       globals_and({{"serial", "VRM0123456789"}, {"log_idx", 3}}, {{"subparser", "event_log"}})},
      {{"obis_write", "1.0.0", "0102"},
       globals_and({{"serial", nullptr}, {"obis", "1.0.0"}, {"payload_hex", "0102"}}, {{"subparser", "obis_write"}})},
      {{"obis_write", "V1", "1.0.0", "0102"},
       globals_and({{"serial", "V1"}, {"obis", "1.0.0"}, {"payload_hex", "0102"}}, {{"subparser", "obis_write"}})},
      {{"prepay_enabled_write", "ON"},
       globals_and({{"serial", nullptr}, {"enabled", true}}, {{"subparser", "prepay_enabled_write"}})},
      {{"daylight_savings_correction_enabled_write", "V1", "off"},
       globals_and({{"serial", "V1"}, {"enabled", false}},
                   {{"subparser", "daylight_savings_correction_enabled_write"}})},
      {{"prepay_send_token", "12345678901234567890"},
       globals_and({{"serial", nullptr}, {"token", "12345678901234567890"}}, {{"subparser", "prepay_send_token"}})},
      {{"backlight_write", "always_off_3p"},
       globals_and({{"serial", nullptr}, {"setting", "normal_sp_or_always_off_3p"}},
                   {{"subparser", "backlight_write"}})},
      {{"load_switch_write", "V1", "never_button_required"},
       globals_and({{"serial", "V1"}, {"setting", "never_button_required"}}, {{"subparser", "load_switch_write"}})},
      {{"profile_log_1", "--timestamp", "2024-08-21"},
       globals_and({{"serial", nullptr}, {"timestamp", at(2024, 8, 21, 0, 0, std::chrono::minutes{0})}},
                   {{"subparser", "profile_log_1"}})},
      {{"polyphase_intervals", "--csv", "out.csv"},
       globals_and({{"serial", nullptr},
                    {"day", nullptr},
                    {"start_time", nullptr},
                    {"end_time", nullptr},
                    {"csv", "out.csv"},
                    {"include_statuses", false}},
                   {{"subparser", "polyphase_intervals"}})},
      {{"-s", "V1", "polyphase_intervals", "--start-time", "2025-02-20T00:00+00", "--end-time",
        "2025-02-21T00:00+01:00", "--csv", "out.csv", "--include_statuses"},
       globals_and({{"serial", nullptr},
                    {"day", nullptr},
                    {"start_time", at(2025, 2, 20, 0, 0, std::chrono::minutes{0})},
                    {"end_time", at(2025, 2, 21, 0, 0, std::chrono::minutes{60})},
                    {"csv", "out.csv"},
                    {"include_statuses", true}},
                   {{"s", "V1"}, {"subparser", "polyphase_intervals"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    EXPECT_EQ(parse(c.words), c.expected);
  }
}

// Decimal amounts keep their places as written, so "15" stays "15" and "10.0" keeps one place,
// while defaults carry two, such as "15.00" and "0.30"; a from_ts ending "+00" has offset zero.
TEST_F(TavikArgsTest, TariffAmountsKeepTheDecimalPlacesAsWrittenOrDefaulted) {
  const std::vector<std::string> required{
      "tariffs_future_write", "--from-ts", "2024-08-21T06:54:00+00", "--unit-rate", "0.23812",
      "--standing-charge",    "0.6975"};
  struct Case {
    std::vector<std::string> extra;
    const char* emergency_credit;
    const char* ecredit_availability;
    const char* debt_recovery_rate;
  };
  const Case cases[] = {
      {{}, "15.00", "10.00", "0.30"},
      {{"--emergency-credit", "15", "--debt-recovery-rate", "2.50"}, "15", "10.00", "2.50"},
      {{"--ecredit-availability", "10.0"}, "15.00", "10.0", "0.30"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = required;
    words.insert(words.end(), c.extra.begin(), c.extra.end());
    SCOPED_TRACE(::testing::PrintToString(words));
    const ValueMap result = parse(words);
    EXPECT_EQ(result.at("from_ts").as_datetime(), at(2024, 8, 21, 6, 54, std::chrono::minutes{0}));
    EXPECT_EQ(result.at("unit_rate").as_decimal().to_string(), "0.23812");
    EXPECT_EQ(result.at("standing_charge").as_decimal().to_string(), "0.6975");
    EXPECT_EQ(result.at("emergency_credit").as_decimal().to_string(), c.emergency_credit);
    EXPECT_EQ(result.at("ecredit_availability").as_decimal().to_string(), c.ecredit_availability);
    EXPECT_EQ(result.at("debt_recovery_rate").as_decimal().to_string(), c.debt_recovery_rate);
  }
}

// Each refusal exits with status 2 and writes nothing on standard output. Standard error shows the
// usage and error line of the refusing parser: the top-level one for globals and the command word,
// or the command's own, such as "tavik read", once a command is chosen.
TEST_F(TavikArgsTest, RefusedCommandLinesEndWithStatusTwoAndTheReason) {
  std::string choices;
  // Builds the quoted, comma-separated list of every command, as the invalid-choice message shows
  // it.
  for (const std::string& name : kCommandNames) choices += (choices.empty() ? "'" : ", '") + name + "'";
  const std::string invalid_reads = "argument subparser: invalid choice: 'reads' (choose from " + choices + ")";
  const std::vector<std::string> tariffs{"tariffs_future_write", "--from-ts", "2024-08-21", "--unit-rate", "0.2",
                                         "--standing-charge",    "0.6"};
  // Returns base with extra appended; both are copies, so tariffs is reused unchanged.
  const auto with = [&](std::vector<std::string> base, std::vector<std::string> extra) {
    base.insert(base.end(), extra.begin(), extra.end());
    return base;
  };
  struct Case {
    std::vector<std::string> words;
    std::string prog;  // the parser whose usage and error line are shown
    std::string reason;
  };
  // A top-level -h does not stop the checks that follow: an unknown command after it is refused,
  // and missing options of tariffs_future_write are still reported. -s never takes "--" as its
  // value, and after "--" even "-s" is read as the command word. Global options are unknown inside
  // a command, so "-s" and "--verbose" after read are refused. Rates fail on a value above 1 or on
  // more than five written places, and "0.500000" has six.
  const Case cases[] = {
      {{"reads"}, "tavik", invalid_reads},
      {{"-h", "reads"}, "tavik", invalid_reads},
      {{"--bogus", "read"}, "tavik", "unrecognized arguments: --bogus"},
      {{"-s"}, "tavik", "argument -s: expected one argument"},
      {{"-s", "--", "read"}, "tavik", "argument -s: expected one argument"},
      {{"--", "-s", "V1", "read"}, "tavik",
       "argument subparser: invalid choice: '-s' (choose from " + choices + ")"},
      {{"read", "--", "V1", "V2"}, "tavik read", "unrecognized arguments: V2"},
      {{"read", "-sV1"}, "tavik read", "unrecognized arguments: -sV1"},
      {{"--log-level", "Verbose"}, "tavik", "argument --log-level: Invalid log level: Verbose"},
      {{"--log-level", ""}, "tavik", "argument --log-level: Invalid log level: "},
      {{"read", "--verbose"}, "tavik read", "unrecognized arguments: --verbose"},
      {{"read", "-s", "V1"}, "tavik read", "unrecognized arguments: -s"},
      {{"read", "V1", "V2"}, "tavik read", "unrecognized arguments: V2"},
      {{"list", "V1"}, "tavik list", "unrecognized arguments: V1"},
      {{"env_set"}, "tavik env_set", "the following arguments are required: env"},
      {{"event_log"}, "tavik event_log", "the following arguments are required: log_idx"},
      {{"event_log", "10"}, "tavik event_log", "argument log_idx: Invalid log_idx 10. Must be in range 0-9."},
      {{"event_log", "-1"}, "tavik event_log", "argument log_idx: Invalid log_idx -1. Must be in range 0-9."},
      {{"event_log", "abc"}, "tavik event_log", "argument log_idx: Invalid log_idx abc. Should be an int between 0-9."},
      {{"profile_log_1"}, "tavik profile_log_1", "the following arguments are required: --timestamp"},
      {{"profile_log_2", "--timestamp", "21/08/2024"},
       "tavik profile_log_2",
       "argument --timestamp: Invalid ISO datetime format: 21/08/2024"},
      {{"polyphase_intervals", "--day", "2024-08-21"},
       "tavik polyphase_intervals",
       "the following arguments are required: --csv"},
      {{"polyphase_intervals", "--csv", "x", "--include-statuses"},
       "tavik polyphase_intervals",
       "unrecognized arguments: --include-statuses"},
      {{"polyphase_intervals", "--csv", "x", "--day", "2024-02-30"},
       "tavik polyphase_intervals",
       "argument --day: Invalid ISO datetime format: 2024-02-30"},
      {{"-h", "tariffs_future_write"},
       "tavik tariffs_future_write",
       "the following arguments are required: --from-ts, --unit-rate, --standing-charge"},
      {with(tariffs, {"--unit-rate", "1.5"}), "tavik tariffs_future_write",
       "argument --unit-rate: Invalid rate 1.5. Can't be greater than 1 GBP."},
      {with(tariffs, {"--standing-charge", "0.500000"}), "tavik tariffs_future_write",
       "argument --standing-charge: Invalid rate 0.500000. Vorare meters can only store up to 5 decimal places."},
      {with(tariffs, {"--emergency-credit", "abc"}), "tavik tariffs_future_write",
       "argument --emergency-credit: Invalid rate abc. Should be a floating point number."},
      {with(tariffs, {"--emergency-credit"}), "tavik tariffs_future_write",
       "argument --emergency-credit: expected one argument"},
      {{"prepay_enabled_write", "yes"},
       "tavik prepay_enabled_write",
       "argument enabled: Invalid flag string 'yes'. Should be 'on' or 'off'."},
      {{"backlight_write", "NORMAL_SP"},
       "tavik backlight_write",
       "argument setting: Invalid or unsupported backlight setting string 'NORMAL_SP'. See choices with -h."},
      {{"load_switch_write", "V1", "NEVER_BUTTON_REQUIRED"},
       "tavik load_switch_write",
       "argument setting: Invalid or unsupported load switch setting string 'NEVER_BUTTON_REQUIRED'. See choices "
       "with -h."},
  };
  // Status 2 rather than run_tavik's 7 shows that parse_args itself ended the child.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const qv_test::ChildResult result = run_tavik(c.words);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("usage: " + c.prog + " [-h]")) << result.err;
    EXPECT_TRUE(result.err.ends_with("\n" + c.prog + ": error: " + c.reason + "\n")) << result.err;
  }
}

// Names match in any case; warn equals warning and fatal equals critical, on a scale of 0 to 50 in
// steps of 10.
TEST(TavikConverters, LogLevelNamesGiveTheirNumbersInAnyCase) {
  const std::pair<const char*, int> cases[] = {
      {"notset", 0}, {"debug", 10}, {"Debug", 10},    {"INFO", 20},  {"warning", 30},
      {"warn", 30},  {"error", 40}, {"critical", 50}, {"fatal", 50},
  };
  for (const auto& [name, level] : cases) EXPECT_EQ(cli::valid_log_level(name), level) << name;
}

// A missing log level reads "cannot be None", and leading spaces are not trimmed. Hour 25 and an
// impossible day are refused. Setting words match case by case, unlike log level names. The member
// name normal_sp_or_always_off_3p is not itself an accepted word.
TEST(TavikConverters, RefusalsCarryTheirExactMessages) {
  struct Case {
    std::function<void()> convert;
    const char* message;
  };
  const Case cases[] = {
      {[] { cli::valid_log_level(std::nullopt); }, "log level cannot be None"},
      {[] { cli::valid_log_level("Verbose"); }, "Invalid log level: Verbose"},
      {[] { cli::valid_log_level(" info"); }, "Invalid log level:  info"},
      {[] { cli::valid_iso_datetime("21/08/2024"); }, "Invalid ISO datetime format: 21/08/2024"},
      {[] { cli::valid_iso_datetime("2024-02-30"); }, "Invalid ISO datetime format: 2024-02-30"},
      {[] { cli::valid_iso_datetime("2024-08-21T25:00"); }, "Invalid ISO datetime format: 2024-08-21T25:00"},
      {[] { cli::valid_backlight_setting("Normal_SP"); },
       "Invalid or unsupported backlight setting string 'Normal_SP'. See choices with -h."},
      {[] { cli::valid_backlight_setting(" normal_sp"); },
       "Invalid or unsupported backlight setting string ' normal_sp'. See choices with -h."},
      {[] { cli::valid_backlight_setting("normal_sp_or_always_off_3p"); },
       "Invalid or unsupported backlight setting string 'normal_sp_or_always_off_3p'. See choices with -h."},
      {[] { cli::valid_load_switch_setting("Never_Button_Required"); },
       "Invalid or unsupported load switch setting string 'Never_Button_Required'. See choices with -h."},
  };
  // Only ArgumentTypeError is caught, so any other exception also fails the test.
  for (const Case& c : cases) {
    try {
      c.convert();
      ADD_FAILURE() << "accepted; expected: " << c.message;
    } catch (const ArgumentTypeError& refusal) {
      EXPECT_EQ(refusal.message(), c.message);
    }
  }
}

// A date alone gives midnight, and "T" or a space may separate date and time. "Z", "+00" and no
// offset at all each give offset zero, so has_offset holds for every case. "+01:00" keeps 14:00
// with an offset of 60 minutes rather than moving the clock.
TEST(TavikConverters, DateTimesKeepTheirClockFieldsAndGainUtcOnlyWhenNoOffsetIsWritten) {
  const std::pair<const char*, DateTime> cases[] = {
      {"2024-08-21", at(2024, 8, 21, 0, 0, std::chrono::minutes{0})},
      {"2024-08-21T14:00", at(2024, 8, 21, 14, 0, std::chrono::minutes{0})},
      {"2024-08-21 14:00", at(2024, 8, 21, 14, 0, std::chrono::minutes{0})},
      {"2024-08-21T14:00+01:00", at(2024, 8, 21, 14, 0, std::chrono::minutes{60})},
      {"2024-08-21T14:00Z", at(2024, 8, 21, 14, 0, std::chrono::minutes{0})},
      {"2025-02-20T00:00+00", at(2025, 2, 20, 0, 0, std::chrono::minutes{0})},
      {"2024-08-21T06:54:00+00", at(2024, 8, 21, 6, 54, std::chrono::minutes{0})},
  };
  for (const auto& [text, expected] : cases) {
    const DateTime converted = cli::valid_iso_datetime(text);
    EXPECT_EQ(converted, expected) << text;
    EXPECT_TRUE(converted.has_offset()) << text;
  }
}

// normal_sp and always_off_3p give the same member, and 30_seconds_turn_off_3p gives a member with
// "n" before the digit. Each load switch word gives a member of its own name.
TEST(TavikConverters, SettingWordsGiveTheirMembers) {
  const std::pair<const char*, const char*> backlight[] = {
      {"normal_sp", "normal_sp_or_always_off_3p"},
      {"always_off_3p", "normal_sp_or_always_off_3p"},
      {"always_on_sp", "always_on_sp"},
      {"always_off_sp", "always_off_sp"},
      {"always_on_3p", "always_on_3p"},
      {"30_seconds_turn_off_3p", "n30_seconds_turn_off_3p"},
  };
  for (const auto& [word, member] : backlight) {
    EXPECT_EQ(cli::member_name(cli::valid_backlight_setting(word)), member) << word;
  }
  for (const char* word :
       {"never_button_required", "normal_button_always", "no_button_prepay_mode", "no_button_credit_mode"}) {
    EXPECT_EQ(cli::member_name(cli::valid_load_switch_setting(word)), word);
  }
}

// complete offers candidates for the word being typed, given the words before it. Command names
// match by prefix even after -s and its value, whether separate or attached. After "--" nothing is
// offered, and after --log-level an empty word gets nothing because a value is due. After a
// command, its own options match; "--e" lists --emergency-credit before --ecredit-availability, an
// order not sorted by name.
TEST_F(TavikArgsTest, CompletionOffersCommandsAndTheOptionsOfTheTypedCommand) {
  struct Case {
    std::vector<std::string> before;
    std::string current;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{}, "tariffs_f", {"tariffs_future_read", "tariffs_future_write"}},
      {{"-s", "V1"}, "env_", {"env_set", "env_show"}},
      {{"-sV1"}, "env_", {"env_set", "env_show"}},
      {{"read", "--"}, "--", {}},
      {{}, "--s", {"--serials", "--serials-file"}},
      {{"--log-level"}, "", {}},
      {{"tariffs_future_write"}, "--e", {"--emergency-credit", "--ecredit-availability"}},
      {{"polyphase_intervals"}, "--i", {"--include_statuses"}},
  };
  const cli::ArgsParser parser = tavik_parser();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current);
    EXPECT_EQ(parser.parser.complete(c.before, c.current), c.expected);
  }
}
