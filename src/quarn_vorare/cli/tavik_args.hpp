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
#include "tavik_frame_protocol/tavik_message.hpp"

namespace quarn_vorare::cli {

// Where operators buy the prepay tokens that prepay_send_token writes. The
// address here is a placeholder: the real top-up site is set here before the
// tool is built for operators.
inline constexpr std::string_view PREPAY_TOKEN_WEBSITE = "https://topup.vorare.example";

// The backlight and load-switch settings a meter takes are the codec's. In
// the parse result a setting stands as its member name.
using BacklightSettingType = tavik_frame_protocol::TavikMessage::BacklightSettingType;
using LoadSwitchSettingType = tavik_frame_protocol::TavikMessage::LoadSwitchSettingType;
using tavik_frame_protocol::member_name;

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
