/*
 * Builds tavik's command-line parser and its grouped help screen. Global options come first, then
 * each command from three fixed tables, with every command's own arguments added by its setup
 * function. Converters check each word as it is parsed and turn it into a typed util::Value, or
 * refuse it with util::ArgumentTypeError, so bad input stops before any meter call. The same
 * tables, kept in ArgsParser as command groups, drive print_grouped_help, so a command added to a
 * table shows up in both the parser and the help. The help trims names and texts by character
 * count, not byte count.
 */
#include "quarn_vorare/cli/tavik_args.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "quarn_vorare/mediator/validation.hpp"
#include "quarn_vorare/util/decimal.hpp"
#include "quarn_vorare/util/errors.hpp"
#include "quarn_vorare/util/utf8.hpp"
#include "quarn_vorare/util/value.hpp"

namespace quarn_vorare::cli {

namespace {

// Accepted level names mapped to their numeric levels; WARN is an alias of WARNING and FATAL of
// CRITICAL, so two pairs of names give the same number.
constexpr std::array<std::pair<std::string_view, int>, 8> kLogLevels{{
    {"NOTSET", 0},
    {"DEBUG", 10},
    {"INFO", 20},
    {"WARNING", 30},
    {"WARN", 30},
    {"ERROR", 40},
    {"CRITICAL", 50},
    {"FATAL", 50},
}};
// Default for --log-level when the option is absent; the same number as the WARNING row above.
constexpr int kWarningLevel = 30;

// The operator's words for the backlight settings; the shared member serves
// both "normal_sp" and "always_off_3p".
constexpr std::array<std::pair<std::string_view, BacklightSettingType>, 6> kBacklightSettings{{
    {"normal_sp", BacklightSettingType::normal_sp_or_always_off_3p},
    {"always_off_3p", BacklightSettingType::normal_sp_or_always_off_3p},
    {"always_on_sp", BacklightSettingType::always_on_sp},
    {"always_off_sp", BacklightSettingType::always_off_sp},
    {"always_on_3p", BacklightSettingType::always_on_3p},
    {"30_seconds_turn_off_3p", BacklightSettingType::n30_seconds_turn_off_3p},
}};
// Linear search on each row's first field; the first matching row wins, and end() means no match,
// which every caller checks before dereferencing.
template <class Table, class Key>
auto find_row(const Table& table, const Key& key) {
  return std::find_if(table.begin(), table.end(), [&](const auto& row) { return row.first == key; });
}

}  // namespace

// Case-insensitive lookup: "warn" is upper-cased to "WARN" and yields 30, while "verbose" matches
// no row and is refused.
int valid_log_level(const std::optional<std::string>& level_str) {
  // An absent level is refused outright instead of being treated as the default.
  if (!level_str) throw util::ArgumentTypeError("log level cannot be None");
  std::string name = *level_str;
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto level = find_row(kLogLevels, name);
  // The error message quotes the operator's original spelling, not the upper-cased copy.
  if (level == kLogLevels.end()) throw util::ArgumentTypeError("Invalid log level: " + *level_str);
  return level->second;
}

// Example: "2024-08-21T14:00" has no offset, so it comes back as 14:00 at offset 0, with its clock
// fields unchanged; "2024-08-21T14:00+01" keeps its +01.
util::DateTime valid_iso_datetime(const std::optional<std::string>& timestamp) {
  if (!timestamp) throw util::ArgumentTypeError("timestamp cannot be None");
  try {
    const util::DateTime moment = util::DateTime::parse_iso(*timestamp);
    // Only times without an offset are given one; a time that carries its own offset is never
    // shifted to UTC.
    return moment.has_offset() ? moment : moment.with_offset(util::Microseconds{0});
  } catch (const util::ValueError&) {
    // A parse failure becomes the parser's argument error, which names the rejected text.
    throw util::ArgumentTypeError("Invalid ISO datetime format: " + *timestamp);
  }
}

// The lookup is exact and case-sensitive against the operator words in kBacklightSettings.
BacklightSettingType valid_backlight_setting(std::string_view setting) {
  const auto row = find_row(kBacklightSettings, setting);
  if (row == kBacklightSettings.end()) {
    throw util::ArgumentTypeError("Invalid or unsupported backlight setting string '" + std::string(setting) +
                                  "'. See choices with -h.");
  }
  // "normal_sp" and "always_off_3p" give the same member, so the operator's word cannot be
  // recovered from the result.
  return row->second;
}

// The operator's word for a load-switch setting is its member name.
LoadSwitchSettingType valid_load_switch_setting(std::string_view setting) {
  // Exact lookup by the codec's member name, so the accepted words are the member names
  // themselves.
  const auto member = tavik_frame_protocol::member_named<LoadSwitchSettingType>(setting);
  if (!member) {
    throw util::ArgumentTypeError("Invalid or unsupported load switch setting string '" + std::string(setting) +
                                  "'. See choices with -h.");
  }
  return *member;
}

namespace {

using grammar::Parser;

// Each converter as the parser takes it: one word in, a typed value out.
util::Value valid_event_log_idx(const std::string& word) {
  // The range check and the refusal belong to the mediator's converter; this only wraps its result
  // for the parser.
  return util::Value(mediator::cli_valid_event_log_idx(word));
}
util::Value valid_decimal(const std::string& word) { return util::Value(mediator::cli_valid_decimal(word)); }
util::Value valid_rate(const std::string& word) { return util::Value(mediator::cli_valid_rate(word)); }
util::Value valid_switch(const std::string& word) { return util::Value(mediator::cli_valid_switch(word)); }
util::Value iso_datetime_value(const std::string& word) { return util::Value(valid_iso_datetime(word)); }
// The parse result holds the member's name, so "always_off_3p" is stored as the name of the shared
// member and not as the word typed.
util::Value backlight_value(const std::string& word) { return util::Value(member_name(valid_backlight_setting(word))); }
util::Value load_switch_value(const std::string& word) {
  return util::Value(member_name(valid_load_switch_setting(word)));
}

// Parses fixed default amounts; used only with the literals in setup_tariffs_future_write, each of
// which is dereferenced at setup time.
util::Value decimal(std::string_view text) { return util::Value(*util::Decimal::parse(text)); }

// Serials and ESCO codes go to the mediator as protocol texts, which must be
// UTF-8: other bytes are refused here, before any call, rather than failing
// inside the call.
util::Value utf8_text(const std::string& word) {
  try {
    util::check_utf8(word);
  } catch (const util::ValueError& refusal) {
    // The UTF-8 check's message is passed through as the argument error, so the operator sees why
    // the word was refused.
    throw util::ArgumentTypeError(refusal.message());
  }
  return util::Value(word);
}

// For commands that take no arguments of their own, such as env_show and version.
void setup_no_args(Parser&) {}

// For commands whose only argument is the optional serial.
void setup_serial(Parser& p) { add_arg_serial(p); }

void setup_env_set(Parser& p) { p.add_positional("env"); }

void setup_list(Parser& p) {
  // The flag is stored under json_output, the name of TAVIKCLI::list's parameter, not under
  // "json".
  p.add_flag({"--json"}, {.help = "Output as JSON instead of formatted table", .dest = "json_output"});
  // The ESCO filter goes through the same UTF-8 check as serials, since it is sent on as protocol
  // text.
  p.add_option({"--esco"}, {.help = "Filter by ESCO code (e.g. bexo)", .convert = utf8_text});
}

void setup_event_log(Parser& p) {
  add_arg_serial(p);
  // valid_event_log_idx checks the block index; 0 reads the newest block of 10 entries and 9 the
  // oldest.
  p.add_positional("log_idx", {.help = "value 0-9 where 0 returns the latest 10 log entries; 9 the oldest 10 entries",
                               .convert = valid_event_log_idx});
}

void setup_profile_log(Parser& p) {
  add_arg_serial(p);
  // Required, and given a UTC offset by valid_iso_datetime when it has none.
  p.add_option({"--timestamp"},
               {.help = "Timestamp in iso8601 format (eg. 2024-08-21 or 2024-08-21T14:00) of time to read profile "
                        "logs for.",
                .convert = iso_datetime_value,
                .required = true});
}

void setup_polyphase_intervals(Parser& p) {
  add_arg_serial(p);
  // None of the three time options is required; the parser leaves it to later code to decide which
  // of them apply.
  p.add_option({"--day"}, {.help = "Date to pull intervals for.", .convert = iso_datetime_value});
  p.add_option({"--start-time"}, {.help = "Start date time for intervals range.", .convert = iso_datetime_value});
  p.add_option({"--end-time"}, {.help = "End date time for intervals range.", .convert = iso_datetime_value});
  // The output path is the only required option here; it is taken as given, with no converter.
  p.add_option({"--csv"}, {.help = "Path to CSV file to output intervals data", .required = true});
  p.add_flag({"--include_statuses"}, {.help = "Include statuses in the CSV"});
}

void setup_obis_read(Parser& p) {
  add_arg_serial(p);
  p.add_positional("obis", {.help = "obis / objectid to read"});
}

void setup_obis_write(Parser& p) {
  add_arg_serial(p);
  p.add_positional("obis", {.help = "obis / objectid to read"});
  p.add_positional("payload_hex", {.help = "payload to write to obis (hex string)"});
}

void setup_prepay_enabled_write(Parser& p) {
  add_arg_serial(p);
  // valid_switch turns the on/off word into the value the mediator expects.
  p.add_positional("enabled", {.help = "set prepay flag (on=prepay mode, off=credit mode)", .convert = valid_switch});
}

void setup_daylight_savings_write(Parser& p) {
  add_arg_serial(p);
  p.add_positional("enabled", {.help = "set daylight_savings_correction flag (on, off)", .convert = valid_switch});
}

void setup_prepay_send_token(Parser& p) {
  add_arg_serial(p);
  // The help text is put together at setup, so it names whatever address PREPAY_TOKEN_WEBSITE
  // holds when the tool is built.
  p.add_positional("token", {.help = "prepay token obtained from " + std::string(PREPAY_TOKEN_WEBSITE)});
}

void setup_backlight_write(Parser& p) {
  add_arg_serial(p);
  p.add_positional("setting", {.help = "new backlight setting", .convert = backlight_value});
}

void setup_load_switch_write(Parser& p) {
  add_arg_serial(p);
  p.add_positional("setting", {.help = "new load_switch setting", .convert = load_switch_value});
}

void setup_tariffs_future_write(Parser& p) {
  add_arg_serial(p);
  // Taken as a meter clock time, not as UTC; a value without an offset still gets offset 0 from
  // the converter.
  p.add_option({"--from-ts"},
               {.help = "Date and time in iso8601 format of when the date tariff will apply from. NOTE: this is a "
                        "clock time meaning in summer the BST time should be used here. If however a meter was "
                        "configured with the daylight savings flag UNCHECKED then it should be UTC.",
                .convert = iso_datetime_value,
                .required = true});
  // Rates use valid_rate while the credit amounts below use valid_decimal, so the two kinds may be
  // checked differently.
  p.add_option({"--unit-rate"},
               {.help = "Tariff unit rate (eg. '0.25' is 25 pence)", .convert = valid_rate, .required = true});
  p.add_option({"--standing-charge"},
               {.help = "Tariff standing charge (eg. '0.695' is 69.5 pence)", .convert = valid_rate, .required = true});
  // The default is a Decimal built when the parser is set up, so leaving out the option yields
  // 15.00 and not an unparsed string.
  p.add_option({"--emergency-credit"}, {.help = "Emergency credit level (eg. '15.00' is 15 GBP)",
                                        .convert = valid_decimal,
                                        .default_value = decimal("15.00")});
  p.add_option({"--ecredit-availability"},
               {.help = "Emergency credit availability level. EC button can be pressed when balance goes under this. "
                        "(eg. '10.00' is 10 GBP)",
                .convert = valid_decimal,
                .default_value = decimal("10.00")});
  p.add_option({"--debt-recovery-rate"}, {.help = "Daily rate of debt recovery (eg. '0.3' is 30 pence)",
                                          .convert = valid_decimal,
                                          .default_value = decimal("0.30")});
}

// Multi-line descriptions are shown with Raw layout, so the indentation and line breaks in the
// text are printed as written.
constexpr const char* kBacklightWriteDescription = R"TXT(Supported settings:

  Single Phase Meters:

    normal_sp = off until button pressed on meter
    always_on_sp = light always on (lcd burnout!)
    always_off_sp = light never on

  Three Phase Meters:

    30_seconds_turn_off_3p = turn off after 30 seconds
    always_on_3p = light always on (lcd burnout!)
    always_off_3p = light never on

Example usage:

tavik -s VRM0123456789 backlight_write normal_sp
)TXT";

constexpr const char* kEventLogDescription = R"TXT(Read a block of 10 events from the event log at the given index.

The log_idx argument (0-9) determines which block of 10 events to read:
  0 = most recent 10 events
  9 = oldest 10 events

Example usage:

  tavik -s VRM0123456789 event_log 0
)TXT";

constexpr const char* kLoadSwitchWriteDescription = R"TXT(Supported settings:
    normal_button_always
    no_button_prepay_mode
    no_button_credit_mode
    never_button_required

Example usage:

tavik -s VRM0123456789 load_switch_write never_button_required
)TXT";

constexpr const char* kObisReadDescription = R"TXT(Read raw data from an arbitrary OBIS code / object id.

The obis argument should be an OBIS triplet (e.g. "1.0.0") or object id.

Example usage:

  tavik -s VRM0123456789 obis_read 1.0.0
)TXT";

constexpr const char* kObisWriteDescription = R"TXT(Write raw data to an arbitrary OBIS code / object id.

Arguments:
  obis        - OBIS triplet (e.g. "1.0.0") or object id
  payload_hex - hex string of the payload to write

Example usage:

  tavik -s VRM0123456789 obis_write 1.0.0 01020304
)TXT";

constexpr const char* kProfileLog1Description = R"TXT(Fetch half hourly data for a given date time.

Example usage:

  tavik -s VRM0123456789 profile_log_1 --timestamp 2024-08-21T14:00
)TXT";

constexpr const char* kProfileLog2Description = R"TXT(Fetch half hourly data for a given date time.

Example usage:

  tavik -s VRM0123456789 profile_log_2 --timestamp 2024-08-21T14:00
)TXT";

constexpr const char* kPolyphaseIntervalsDescription = R"TXT(Fetch three phase intervals for given time range.

Example usage:

tavik -s VRM0123456789 polyphase_intervals --start-time "2025-02-20T00:00+00" --end-time "2025-02-21T00:00+00"
)TXT";

constexpr const char* kTariffsFutureWriteDescription =
    R"TXT(Write future dated tariffs and emergency credit properties into the meter.

Example usage:

tavik -s VRM0123456789 tariffs_future_write \
        --from-ts "2024-08-21T06:54:00+00" \
        --unit-rate "0.23812" \
        --standing-charge "0.6975" \
        --ecredit-availability "10.0" \
        --debt-recovery-rate "0.25" \
        --emergency-credit "15.00"
)TXT";

// One table row per command: its name, the one-line help for listings, the setup that adds its
// arguments, and an optional long description.
struct CommandRow {
  const char* name;
  const char* help;
  void (*setup)(Parser&);
  // A description also selects the help layout at registration: Raw when present, Reflow when
  // absent.
  const char* description;  // nullptr: none
};

// Table order is help order: within a group, commands are registered and listed in the order given
// here.
constexpr CommandRow kManagementCommands[] = {
    {"clock_drift", "Show clock time drift for a meter", setup_serial, nullptr},
    {"env_set", "Set CLI environment context [points ~/.quarn/vorare.env at ~/.quarn/vorare.<env>.env]", setup_env_set,
     nullptr},
    {"env_show", "Show current environment context", setup_no_args, nullptr},
    {"info", "metadata and shadows data for a meter", setup_serial, nullptr},
    {"list", "List all meters with status", setup_list, nullptr},
    {"serial_to_name", "lookup meter name from serial", setup_serial, nullptr},
    {"version", "Show version", setup_no_args, nullptr},
};

// Meter read and write commands; most take only the optional serial.
constexpr CommandRow kCoreCommands[] = {
    {"backlight", "Backlight setting", setup_serial, nullptr},
    {"backlight_write", "Write backlight setting to meter", setup_backlight_write, kBacklightWriteDescription},
    {"clock_time_read", "Current clock time on the meter", setup_serial, nullptr},
    {"clock_time_write", "Update clock time with current timestamp", setup_serial, nullptr},
    {"csq", "Signal quality", setup_serial, nullptr},
    {"daylight_savings_correction_enabled", "Is daylight savings correction enabled?", setup_serial, nullptr},
    {"daylight_savings_correction_enabled_write", "Set daylight_savings_correction flag", setup_daylight_savings_write,
     nullptr},
    {"event_log", "Read a block of 10 events from the event log at a given index", setup_event_log,
     kEventLogDescription},
    {"firmware_version", "Firmware version code", setup_serial, nullptr},
    {"hardware", "Hardware code", setup_serial, nullptr},
    {"instantaneous_active_power", "Current active power (single or combined)", setup_serial, nullptr},
    {"instantaneous_active_power_element_a", "Current active power (element a)", setup_serial, nullptr},
    {"instantaneous_active_power_element_b", "Current active power (element b)", setup_serial, nullptr},
    {"instantaneous_voltage", "Current voltage", setup_serial, nullptr},
    {"load_switch", "Load switch setting", setup_serial, nullptr},
    {"load_switch_write", "Write load_switch setting to meter", setup_load_switch_write, kLoadSwitchWriteDescription},
    {"obis_read", "read a payload from an arbitrary obis / object id", setup_obis_read, kObisReadDescription},
    {"obis_write", "Write a payload to an arbitrary obis / object id", setup_obis_write, kObisWriteDescription},
    {"profile_log_1", "Fetch half hourly profile log 1 data for a given date time.", setup_profile_log,
     kProfileLog1Description},
    {"profile_log_2", "Fetch half hourly profile log 2 data for a given date time.", setup_profile_log,
     kProfileLog2Description},
    {"read", "Current read - will read all available for meter type", setup_serial, nullptr},
    {"read_element_a", "Current read on element A", setup_serial, nullptr},
    {"read_element_b", "Current read on element B", setup_serial, nullptr},
    {"serial_read", "Meter serial", setup_serial, nullptr},
    {"three_phase_hardware_configuration", "Three phase hardware configuration", setup_serial, nullptr},
    {"three_phase_instantaneous_voltage", "Current three phase voltage (if three phase meter)", setup_serial, nullptr},
    {"polyphase_intervals", "Fetch three phase intervals for given time range.", setup_polyphase_intervals,
     kPolyphaseIntervalsDescription},
    {"three_phase_read", "Three phase reading", setup_serial, nullptr},
    {"three_phase_serial", "Three phase meter serial", setup_serial, nullptr},
};

// Prepay and tariff commands; the write commands here have their own converters.
constexpr CommandRow kPrepayCommands[] = {
    {"prepay_balance", "Current prepay balance (if in prepay mode)", setup_serial, nullptr},
    {"prepay_enabled", "Is prepay mode enabled?", setup_serial, nullptr},
    {"prepay_enabled_write", "Set prepay mode flag", setup_prepay_enabled_write, nullptr},
    {"prepay_no_debt_recovery_when_emergency_credit_enabled", "Is no debt recovery in ecredit mode enabled?",
     setup_serial, nullptr},
    {"prepay_no_standing_charge_when_power_fail_enabled", "Is no standing charge when power fail enabled?",
     setup_serial, nullptr},
    {"prepay_send_token", "Write a prepay token to the meter to topup the balance", setup_prepay_send_token, nullptr},
    {"prepay_transaction_count", "Count of prepay transactions (0 indexed so is num tx - 1)", setup_serial, nullptr},
    {"tariffs_active_read", "Current tariff settings", setup_serial, nullptr},
    {"tariffs_future_read", "Future tariff settings", setup_serial, nullptr},
    {"tariffs_future_write", "Write future tariffs to meter", setup_tariffs_future_write,
     kTariffsFutureWriteDescription},
    {"tariffs_time_switches_element_a_or_single_read", "Time switches for element A", setup_serial, nullptr},
    {"tariffs_time_switches_element_b_read", "Time switches for element B", setup_serial, nullptr},
};

// The array size is deduced, so a table can grow without any change here; each function pointer is
// wrapped into the entry's std::function.
template <std::size_t N>
CommandGroup group(std::string name, const CommandRow (&rows)[N]) {
  // The group name is moved in and the entries are filled row by row below.
  CommandGroup built{std::move(name), {}};
  for (const CommandRow& row : rows) {
    built.entries.push_back(
        {row.name, row.help, row.setup, row.description ? std::optional<std::string>(row.description) : std::nullopt});
  }
  return built;
}

// The grouped help's fixed usage and options block.
constexpr std::string_view kGroupedUsage =
    "usage: tavik [-h] [--log-level LOG_LEVEL] [--verbose] [-s S]\n"
    "             [--serials SERIALS] [--serials-file SERIALS_FILE] command ...\n";
constexpr std::string_view kGroupedOptions =
    "options:\n"
    "  -h, --help            show this help message and exit\n"
    "  --log-level LOG_LEVEL\n"
    "                        Set logging level [debug, info, warning (default), warn, error, critical]\n"
    "  --verbose             Alias for '--log-level debug'\n"
    "  -s S                  Serial\n"
    "  --serials SERIALS     Run command for all serials in given comma delimited list\n"
    "  --serials-file SERIALS_FILE\n"
    "                        Run command for all serials in given file that has a serial per line.\n";
// Names are padded to 42 characters; a longer name gets no padding, only the single separating
// space.
constexpr std::size_t kCommandColumn = 42;
// Help texts over 50 characters are cut to 47 and given "...", so a listed help line never runs
// past 50 characters.
constexpr std::size_t kHelpCut = 50;

// The screen's widths count characters, not the bytes of their UTF-8 form.
bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Returns the first count characters, or the whole text if it is shorter. Example: for "héllo" and
// count 2, the lead bytes at 0 and 1 are counted, the continuation at 2 is skipped, and the third
// lead byte at 3 stops the loop, giving "hé".
std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t seen = 0; end < text.size(); ++end) {
    // seen is compared before it is incremented, so the loop stops at the lead byte of the
    // character after the last one wanted; with count 0 it stops at byte 0 and returns "".
    if (!continuation_byte(text[end]) && seen++ == count) break;
  }
  return std::string(text.substr(0, end));
}

}  // namespace

void add_arg_serial(Parser& parser) {
  // Optional positional, so the serial can also come from -s, --serials or --serials-file; it gets
  // the same UTF-8 check as -s.
  parser.add_optional_positional("serial", {.help = "meter serial", .convert = utf8_text});
}

ArgsParser args_parser() {
  // Built without the parser's own help option; -h/--help is added below as an ordinary flag next
  // to the other globals.
  Parser parser({.add_help = false});
  parser.add_flag({"-h", "--help"}, {.help = "show this help message and exit"});
  parser.add_option({"--log-level"},
                    {.help = "Set logging level [debug, info, warning (default), warn, error, critical]",
                     .convert = [](const std::string& word) { return util::Value(valid_log_level(word)); },
                     .default_value = kWarningLevel});
  // Only recorded as a flag here; it does not change the stored --log-level value.
  parser.add_flag({"--verbose"}, {.help = "Alias for '--log-level debug'"});
  parser.add_option({"-s"}, {.help = "Serial", .convert = utf8_text});
  parser.add_option({"--serials"},
                    {.help = "Run command for all serials in given comma delimited list", .convert = utf8_text});
  // Unlike -s and --serials, the file path gets no converter and is kept as typed.
  parser.add_option({"--serials-file"},
                    {.help = "Run command for all serials in given file that has a serial per line."});
  // Sets up the command slot before the loop below adds each command to it.
  parser.add_commands("subparser");

  std::vector<CommandGroup> command_groups{
      group("Management", kManagementCommands),
      group("Core (Meter Reads/Writes)", kCoreCommands),
      group("Prepay & Tariffs", kPrepayCommands),
  };
  // Commands are registered group by group in table order, so a name repeated across tables would
  // be added twice.
  for (const CommandGroup& command_group : command_groups) {
    for (const CommandEntry& entry : command_group.entries) {
      Parser& command = parser.add_command(
          entry.name, {.help = entry.help,
                       .description = entry.description,
                       .layout = entry.description ? grammar::Layout::Raw : grammar::Layout::Reflow});
      // Each command's parser gets its own arguments only after it has been added under its name.
      entry.setup(command);
    }
  }
  // The groups are returned beside the parser so that print_grouped_help can list them without
  // looking inside the parser.
  return {std::move(parser), std::move(command_groups)};
}

void print_grouped_help(const ArgsParser& parser, std::ostream& out) {
  out << kGroupedUsage << "\n";
  // With no command groups the commands section is left out, and only the usage and options blocks
  // are printed.
  if (parser._command_groups) {
    out << "commands:\n";
    for (const CommandGroup& command_group : *parser._command_groups) {
      out << "\n  " << command_group.name << ":\n";
      for (const CommandEntry& entry : command_group.entries) {
        const std::size_t name_length = util::utf8_length(entry.name);
        // Lengths are counted in characters. Example: the 41-character
        // "daylight_savings_correction_enabled_write" gets 1 space of padding plus the separating
        // space, while the 46-character time-switches read name gets only the separator.
        const std::string padding(name_length < kCommandColumn ? kCommandColumn - name_length : 0, ' ');
        const std::string help =
            util::utf8_length(entry.help) > kHelpCut ? first_characters(entry.help, kHelpCut - 3) + "..." : entry.help;
        out << "    " << entry.name << padding << " " << help << "\n";
      }
    }
    out << "\n";
  }
  out << kGroupedOptions;
}

}  // namespace quarn_vorare::cli
