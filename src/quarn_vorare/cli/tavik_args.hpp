// The command line of the operator tool tavik: its global options, its 48
// commands in three groups with their own arguments and converters, the
// grouped help screen, and the parser that shell completion walks.
#pragma once

#include <functional>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_vorare/cli/grammar/parser.hpp"
#include "quarn_vorare/util/datetime.hpp"

namespace quarn_vorare::cli {

// Where operators buy the prepay tokens that prepay_send_token writes.
inline constexpr std::string_view PREPAY_TOKEN_WEBSITE = "https://topup.vorare.example";

// The backlight and load-switch settings a meter takes, named as the meter
// message codec names them. They live here until the codec's enumerations
// exist; the codec then owns them and the converters below return its
// members. In the parse result a setting stands as its member name.
enum class BacklightSettingType {
  normal_sp_or_always_off_3p,  // single phase: off until a button press; three phase: never on
  always_on_sp,
  always_off_sp,
  always_on_3p,
  n30_seconds_turn_off_3p,
};
enum class LoadSwitchSettingType {
  never_button_required,
  normal_button_always,
  no_button_prepay_mode,
  no_button_credit_mode,
};
std::string_view member_name(BacklightSettingType setting);
std::string_view member_name(LoadSwitchSettingType setting);

// Converters of tavik's own argument kinds; each refuses with
// util::ArgumentTypeError. An absent argument is std::nullopt.
int valid_log_level(const std::optional<std::string>& level_str);
// A date-time that always carries its UTC offset: the one written, else UTC
// with the clock fields as written.
util::DateTime valid_iso_datetime(const std::optional<std::string>& timestamp);
BacklightSettingType valid_backlight_setting(std::string_view setting);
LoadSwitchSettingType valid_load_switch_setting(std::string_view setting);

// Adds a command's own arguments to the command's parser.
using SetupOperation = std::function<void(grammar::Parser& p)>;

struct CommandEntry {
  std::string name;
  std::string help;
  SetupOperation setup;
  std::optional<std::string> description;
};

struct CommandGroup {
  std::string name;
  std::vector<CommandEntry> entries;
};

// The finished parser and the command groups the grouped help lists.
struct ArgsParser {
  grammar::Parser parser;
  std::optional<std::vector<CommandGroup>> _command_groups;
};

// A new parser with the global options and every command registered.
ArgsParser args_parser();

// The optional positional serial every meter command takes.
void add_arg_serial(grammar::Parser& parser);

// tavik's own help screen: fixed usage lines, the commands by group, a fixed
// options block.
void print_grouped_help(const ArgsParser& parser, std::ostream& out = std::cout);

}  // namespace quarn_vorare::cli
