/*
 * Parses command-line words against argument definitions registered through the add_ methods, and
 * lays out usage and help text for them. parse_into puts every default into the value map first.
 * It then sorts each word into an option, a positional or a command name, and a command hands the
 * remaining words to its own Parser, recursively, with the program name extended. finish assigns
 * the collected positionals and reports missing or unrecognized arguments. Errors are thrown as
 * UsageError carrying this parser's usage line, help as HelpRequested, and parse_args turns both
 * into output and exit status 2 or 0. Shell completion replays the typed words through complete
 * and writes the candidates one per line.
 */
#include "quarn_vorare/cli/grammar/parser.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>  // program_invocation_short_name
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <utility>

#include "quarn_vorare/util/terminal.hpp"
#include "quarn_vorare/util/utf8.hpp"

namespace quarn_vorare::cli::grammar {

// One registered argument; its kind decides how parse_into consumes words, and Help is never
// stored in the value map but throws the help text when met.
struct Parser::Argument {
  enum class Kind { Help, Flag, Option, Positional, OptionalPositional };

  Kind kind;
  std::vector<std::string> names;  // option names; empty for a positional
  // Key of the argument's value in the value map; subcommands write into the same map, so dests
  // are shared across levels.
  std::string dest;
  // Shown in usage and help: upper-cased dest for an Option, the given name for a positional,
  // empty for Flag and Help.
  std::string metavar;
  ArgumentSpec spec;

  bool positional() const { return kind == Kind::Positional || kind == Kind::OptionalPositional; }
  // Positional is always required; a Flag, Option or OptionalPositional only when spec.required is
  // set.
  bool required() const { return kind == Kind::Positional || spec.required; }
};

// A subcommand; its Parser sits behind a unique_ptr so the reference add_command returns stays
// valid while commands_ grows.
struct Parser::Command {
  std::string name;
  std::string help;
  std::unique_ptr<Parser> parser;
};

using Kind = Parser::Argument::Kind;

namespace {

constexpr std::string_view kHelpText = "show this help message and exit";
// The help column never starts further right than this, however long an invocation is.
constexpr std::size_t kMaxHelpPosition = 24;

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

std::string in_quotes(std::string_view word) { return "'" + std::string(word) + "'"; }

// How an argument is named in error lines: options by their names, a
// positional by its destination.
std::string display_name(const Parser::Argument& argument) {
  return argument.positional() ? argument.dest : join(argument.names, "/");
}

// Empty text is not digits, so "-" and "-." never read as numbers; only ASCII digits count.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// -DIGITS or -[DIGITS].DIGITS. Not a std::regex: its matcher recurses once
// per character, and a long enough word (the shell passes up to 128 KiB)
// would overflow the stack.
bool negative_number(std::string_view word) {
  // Callers pass a word of at least two characters starting with '-'. "-0.5" and "-.5" are
  // numbers; "-5." (nothing after the point) and "-1e3" are not.
  const std::string_view number = word.substr(1);
  const std::size_t point = number.find('.');
  if (point == std::string_view::npos) return all_digits(number);
  return (point == 0 || all_digits(number.substr(0, point))) && all_digits(number.substr(point + 1));
}

// A word that starts with a dash is an option name, unless it reads as a
// negative number (an index or amount such as -1 or -0.5).
bool looks_like_option(std::string_view word) {
  // A lone "-" is a positional word, not an option.
  if (word.size() < 2 || word.front() != '-') return false;
  return !negative_number(word);
}

// "--name=value" gives the name and the value written with it.
std::pair<std::string, std::optional<std::string>> split_option(const std::string& word) {
  // Only a "--" word splits at '=': "--level=3" gives ("--level", "3") and "--level=" gives an
  // empty value, not a missing one; "-x=1" stays whole here.
  const std::size_t equals = word.find('=');
  if (!word.starts_with("--") || equals == std::string::npos) return {word, std::nullopt};
  return {word.substr(0, equals), word.substr(equals + 1)};
}

// Prefers the first long name, strips leading dashes and turns inner dashes into underscores:
// "--dry-run" gives "dry_run", and ["-v", "--verbose"] gives "verbose". names must not be empty.
std::string option_dest(const std::vector<std::string>& names) {
  auto long_name = std::find_if(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("--"); });
  std::string dest = long_name != names.end() ? *long_name : names.front();
  dest.erase(0, dest.find_first_not_of('-'));
  std::replace(dest.begin(), dest.end(), '-', '_');
  return dest;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The width help is laid out to: the terminal's columns (COLUMNS first, as
// shells export it) less a margin of two.
std::size_t text_width() {
  int columns = 0;
  // COLUMNS that does not parse as a number leaves 0, which falls through to asking the terminal
  // on stdout.
  if (const char* env = std::getenv("COLUMNS")) {
    std::string_view text(env);
    std::from_chars(text.data(), text.data() + text.size(), columns);
  }
  winsize size{};
  if (columns <= 0 && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) columns = size.ws_col;
  if (columns <= 0) columns = 80;
  // Never below 20: COLUMNS=10 still lays out to 20, and no terminal at all gives 80 - 2 = 78.
  return static_cast<std::size_t>(std::max(columns - 2, 20));
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (true) {
    at = text.find_first_not_of(" \t\n\r\f\v", at);
    if (at == std::string_view::npos) return words;
    // find_first_of gives npos for the last word; min turns that into the end of the text.
    const std::size_t end = std::min(text.find_first_of(" \t\n\r\f\v", at), text.size());
    words.emplace_back(text.substr(at, end - at));
    at = end;
  }
}

// Re-flows text to the width: runs of white space become one blank.
std::vector<std::string> fill(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  for (const std::string& word : split_words(text)) {
    // The first word always starts a line, and a word wider than the width gets a line of its own
    // rather than being broken.
    if (!lines.empty() && lines.back().size() + 1 + word.size() <= width) {
      lines.back() += " " + word;
      continue;
    }
    lines.push_back(word);
  }
  return lines;
}

std::string trim_trailing_newlines(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// An entry without help prints only its invocation, as the command choice line does.
struct HelpEntry {
  std::size_t indent;
  std::string invocation;
  std::optional<std::string> help;
};

// One argument per entry: the invocation after its indent, the help from a
// common column, or on the next line when the invocation reaches into it.
std::string format_entries(const std::vector<HelpEntry>& entries, std::size_t help_position, std::size_t width) {
  std::string out;
  // At least 11 columns for help even when help_position reaches the width; width 78 with
  // help_position 24 gives 54.
  const std::size_t help_width = std::max<std::size_t>(width > help_position ? width - help_position : 0, 11);
  for (const HelpEntry& entry : entries) {
    std::string line(entry.indent, ' ');
    line += entry.invocation;
    if (!entry.help) {
      out += line + "\n";
      continue;
    }
    std::vector<std::string> help_lines = fill(*entry.help, help_width);
    // An empty help text still prints the padded invocation line.
    if (help_lines.empty()) help_lines.emplace_back();
    // Two blanks must separate the invocation from help: with help_position 24 an invocation line
    // of 22 fits, one of 23 moves its help to the next line.
    if (line.size() + 2 <= help_position) {
      line.resize(help_position, ' ');
    } else {
      out += line + "\n";
      line = std::string(help_position, ' ');
    }
    out += line + help_lines.front() + "\n";
    for (std::size_t i = 1; i < help_lines.size(); ++i) out += std::string(help_position, ' ') + help_lines[i] + "\n";
  }
  return out;
}

}  // namespace

UsageError::UsageError(std::string message, std::string usage, std::string prog)
    : util::Error(std::move(message)), usage_(std::move(usage)), prog_(std::move(prog)) {}

// The usage line, then "prog: error: message", each ending in a line feed.
std::string UsageError::text() const { return usage_ + "\n" + prog_ + ": error: " + message() + "\n"; }

Parser::Parser(ParserSpec spec)
    : prog_(std::move(spec.prog)), description_(std::move(spec.description)), layout_(spec.layout) {
  // Help is registered first, so it leads the usage and help lists and claims -h and --help;
  // adding either name later is a conflict.
  if (spec.add_help) add_argument({Kind::Help, {"-h", "--help"}, "help", "", {.help = std::string(kHelpText)}});
}

Parser::Parser(Parser&&) noexcept = default;
Parser& Parser::operator=(Parser&&) noexcept = default;
Parser::~Parser() = default;

// Only option names are checked; positionals have none, so two positionals with the same dest are
// accepted.
void Parser::add_argument(Argument argument) {
  for (const std::string& name : argument.names) {
    if (find_option(name)) throw util::ValueError("conflicting option string: " + name);
  }
  arguments_.push_back(std::move(argument));
}

void Parser::add_flag(std::vector<std::string> names, ArgumentSpec spec) {
  std::string dest = spec.dest.empty() ? option_dest(names) : spec.dest;
  add_argument({Kind::Flag, std::move(names), std::move(dest), "", std::move(spec)});
}

void Parser::add_option(std::vector<std::string> names, ArgumentSpec spec) {
  std::string dest = spec.dest.empty() ? option_dest(names) : spec.dest;
  // "--out-dir" becomes dest out_dir and metavar OUT_DIR.
  std::string metavar = upper(dest);
  add_argument({Kind::Option, std::move(names), std::move(dest), std::move(metavar), std::move(spec)});
}

void Parser::add_positional(std::string name, ArgumentSpec spec) {
  std::string dest = spec.dest.empty() ? name : spec.dest;
  add_argument({Kind::Positional, {}, std::move(dest), std::move(name), std::move(spec)});
}

void Parser::add_optional_positional(std::string name, ArgumentSpec spec) {
  std::string dest = spec.dest.empty() ? name : spec.dest;
  add_argument({Kind::OptionalPositional, {}, std::move(dest), std::move(name), std::move(spec)});
}

void Parser::add_commands(std::string dest) { commands_dest_ = std::move(dest); }

Parser& Parser::add_command(std::string name, CommandSpec spec) {
  // The subparser gets no prog; parse_into passes it the parent's prog plus the command name
  // instead.
  auto parser = std::make_unique<Parser>(ParserSpec{
      .description = spec.description ? spec.description : spec.help,
      .layout = spec.layout,
  });
  Parser& added = *parser;
  commands_.push_back({std::move(name), std::move(spec.help), std::move(parser)});
  return added;
}

// program_invocation_short_name is the GNU C library's base name of argv[0].
std::string Parser::prog() const { return prog_ ? *prog_ : program_invocation_short_name; }

const Parser::Argument* Parser::find_option(std::string_view name) const {
  for (const Argument& argument : arguments_) {
    if (std::find(argument.names.begin(), argument.names.end(), name) != argument.names.end()) return &argument;
  }
  return nullptr;
}

const Parser::Command* Parser::find_command(std::string_view name) const {
  for (const Command& command : commands_) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

// Always throws; the usage is this parser's, so a subcommand's error shows the subcommand's usage.
void Parser::fail(const std::string& prog, std::string message) const {
  throw UsageError(std::move(message), usage_for(prog), prog);
}

// HelpRequested and UsageError pass to the caller; only parse_args turns them into output and an
// exit.
util::ValueMap Parser::parse(std::span<const std::string> words) const {
  util::ValueMap out;
  parse_into(prog(), words, out, false);
  return out;
}

util::ValueMap Parser::parse_args(int argc, const char* const argv[]) const {
  // argv[0] is skipped; argc of 0 gives no words rather than reading past argv.
  const std::vector<std::string> words(argv + std::min(argc, 1), argv + argc);
  try {
    return parse(words);
  } catch (const HelpRequested& help) {
    // Help that could not be written (a full disk, a reader that went away)
    // is a failure of the program, not its help shown.
    std::cout << std::flush;
    util::write_output_or_raise(stdout, help.text());
    std::exit(0);
  } catch (const UsageError& error) {
    std::cout << std::flush;
    std::cerr << error.text() << std::flush;
    // Usage errors exit 2, after whatever stdout held has been flushed ahead of the message.
    std::exit(2);
  }
}

util::Value Parser::convert(const std::string& prog, const Argument& argument, const std::string& word) const {
  // Without a converter the word is stored as text. Only ArgumentTypeError becomes a usage error
  // naming the argument; any other exception passes through, and fail throws, so nothing is
  // returned after it.
  if (!argument.spec.convert) return util::Value(word);
  try {
    return argument.spec.convert(word);
  } catch (const util::ArgumentTypeError& refusal) {
    fail(prog, "argument " + display_name(argument) + ": " + refusal.message());
  }
}

std::pair<const Parser::Argument*, std::optional<std::string>> Parser::match_option(const std::string& word) const {
  auto [name, attached] = split_option(word);
  // An exact name, or the name part of "--name=value", is tried first.
  if (const Argument* argument = find_option(name)) return {argument, attached};
  if (word.starts_with("--") || word.size() <= 2) return {nullptr, std::nullopt};
  // A short Option may carry its value joined: "-n5" gives -n with "5". A short Flag is never
  // split off, so "-vq" stays unrecognized.
  const Argument* short_option = find_option(word.substr(0, 2));
  if (!short_option || short_option->kind != Kind::Option) return {nullptr, std::nullopt};
  return {short_option, word.substr(2)};
}

void Parser::parse_into(const std::string& prog, std::span<const std::string> words, util::ValueMap& out,
                        bool options_ended) const {
  for (const Argument& argument : arguments_) {
    if (argument.kind == Kind::Help) continue;
    // Defaults go in before any word is read, so every dest is present even when never given;
    // flags start false. A subcommand's defaults overwrite values of the same dest already set by
    // the parent.
    out.set(argument.dest, argument.kind == Kind::Flag ? util::Value(false) : argument.spec.default_value);
  }
  if (commands_dest_) out.set(*commands_dest_, nullptr);

  std::vector<const Argument*> given;
  std::vector<std::string> positional_words;
  std::vector<std::string> unrecognized;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // Only the first "--" ends options, and that state passes down to subcommands; a later "--" is
    // an ordinary positional word.
    if (word == "--" && !options_ended) {
      options_ended = true;
      continue;
    }
    const bool option = !options_ended && looks_like_option(word);
    // In a parser with commands, the first non-option word must be a command name, so no word of
    // this level reaches positional_words. When no command word appears, the command dest stays
    // null and no error follows.
    if (!option && commands_dest_) {
      const Command* command = find_command(word);
      if (!command) {
        std::vector<std::string> choices;
        for (const Command& c : commands_) choices.push_back(in_quotes(c.name));
        fail(prog, "argument " + *commands_dest_ + ": invalid choice: " + in_quotes(word) + " (choose from " +
                       join(choices, ", ") + ")");
      }
      out.set(*commands_dest_, word);
      // The rest of the words go to the subparser, whose errors read "prog command"; this parser's
      // finish still checks what came before the command.
      command->parser->parse_into(prog + " " + word, words.subspan(i + 1), out, options_ended);
      break;
    }
    if (!option) {
      positional_words.push_back(word);
      continue;
    }
    const auto [argument, attached] = match_option(word);
    if (!argument) {
      unrecognized.push_back(word);
      continue;
    }
    given.push_back(argument);
    switch (argument->kind) {
      case Kind::Help:
        // Help is thrown at the point it is met, so words after it go unchecked.
        throw HelpRequested(help_for(prog));
      case Kind::Flag:
        if (attached) {
          fail(prog, "argument " + display_name(*argument) + ": ignored explicit argument " + in_quotes(*attached));
        }
        out.set(argument->dest, true);
        break;
      default:
        // A value must follow unless attached; a negative number counts as one ("--offset -3"
        // works, "--name --x" fails). Repeating an option keeps the last value.
        if (!attached && (i + 1 >= words.size() || looks_like_option(words[i + 1]))) {
          fail(prog, "argument " + display_name(*argument) + ": expected one argument");
        }
        out.set(argument->dest, convert(prog, *argument, attached ? *attached : words[++i]));
        break;
    }
  }

  finish(prog, positional_words, given, std::move(unrecognized), out);
}

void Parser::finish(const std::string& prog, const std::vector<std::string>& positional_words,
                    const std::vector<const Argument*>& given, std::vector<std::string> unrecognized,
                    util::ValueMap& out) const {
  // Positional words fill the positionals left to right; an optional one
  // takes a word only while there are more words than required positionals.
  const auto required_count = static_cast<std::size_t>(std::count_if(
      arguments_.begin(), arguments_.end(), [](const Argument& a) { return a.kind == Kind::Positional; }));
  // Two required positionals, one optional and three words give spare 1, so the optional takes a
  // word; with two words it is skipped and keeps its default. Assignment follows registration
  // order.
  std::size_t spare = positional_words.size() > required_count ? positional_words.size() - required_count : 0;
  std::size_t next = 0;
  std::vector<std::string> missing;
  for (const Argument& argument : arguments_) {
    if (!argument.positional()) {
      // Required options are found by the address of their Argument in given.
      if (argument.required() && std::find(given.begin(), given.end(), &argument) == given.end()) {
        missing.push_back(display_name(argument));
      }
      continue;
    }
    if (argument.kind == Kind::OptionalPositional) {
      if (spare == 0) continue;
      --spare;
    }
    if (next >= positional_words.size()) {
      missing.push_back(display_name(argument));
      continue;
    }
    out.set(argument.dest, convert(prog, argument, positional_words[next++]));
  }
  if (!missing.empty()) fail(prog, "the following arguments are required: " + join(missing, ", "));
  // Positional words left over are reported after the unrecognized option words.
  unrecognized.insert(unrecognized.end(), positional_words.begin() + static_cast<std::ptrdiff_t>(next),
                      positional_words.end());
  if (!unrecognized.empty()) fail(prog, "unrecognized arguments: " + join(unrecognized, " "));
}

// Options come first in registration order under their first name, then positionals, then the
// command choice; optional parts are bracketed.
std::string Parser::usage_for(const std::string& prog) const {
  std::vector<std::string> parts;
  for (const Argument& argument : arguments_) {
    if (argument.positional()) continue;
    std::string part = argument.names.front();
    if (argument.kind == Kind::Option) part += " " + argument.metavar;
    parts.push_back(argument.required() ? part : "[" + part + "]");
  }
  for (const Argument& argument : arguments_) {
    if (!argument.positional()) continue;
    parts.push_back(argument.required() ? argument.metavar : "[" + argument.metavar + "]");
  }
  if (commands_dest_) {
    std::vector<std::string> names;
    for (const Command& command : commands_) names.push_back(command.name);
    parts.push_back("{" + join(names, ",") + "} ...");
  }

  const std::size_t width = text_width();
  std::string usage = "usage: " + prog;
  const std::size_t indent = usage.size() + 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The first part never wraps; a wrapped line is indented so its parts line up after "usage:
    // prog".
    if (i > 0 && usage.size() - line_start + 1 + parts[i].size() > width) {
      line_start = usage.size() + 1;
      usage += "\n" + std::string(indent - 1, ' ');
    }
    usage += " " + parts[i];
  }
  return usage;
}

std::string Parser::help_for(const std::string& prog) const {
  const std::size_t width = text_width();
  std::string out = usage_for(prog) + "\n";
  if (description_) {
    out += "\n";
    // Raw layout keeps the description's own line breaks, dropping only trailing line feeds;
    // otherwise it is re-filled to the width.
    if (layout_ == Layout::Raw) {
      out += trim_trailing_newlines(*description_) + "\n";
    } else {
      for (const std::string& line : fill(*description_, width)) out += line + "\n";
    }
  }

  std::vector<HelpEntry> positionals;
  std::vector<HelpEntry> options;
  for (const Argument& argument : arguments_) {
    if (argument.positional()) {
      positionals.push_back({2, argument.metavar, argument.spec.help});
      continue;
    }
    std::vector<std::string> invocations;
    for (const std::string& name : argument.names) {
      invocations.push_back(argument.kind == Kind::Option ? name + " " + argument.metavar : name);
    }
    options.push_back({2, join(invocations, ", "), argument.spec.help});
  }
  if (commands_dest_) {
    std::vector<std::string> names;
    for (const Command& command : commands_) names.push_back(command.name);
    // The choice of commands heads the list, then each command indented by 4 with its help.
    positionals.push_back({2, "{" + join(names, ",") + "}", std::nullopt});
    for (const Command& command : commands_) positionals.push_back({4, command.name, command.help});
  }

  std::size_t longest = 0;
  for (const auto* section : {&positionals, &options}) {
    for (const HelpEntry& entry : *section) longest = std::max(longest, entry.indent + entry.invocation.size());
  }
  // Width 78 and a longest invocation of 20 give min(22, 24, 58) = 22; a longest of 30 gives 24.
  const std::size_t help_position =
      std::min(longest + 2, std::min(kMaxHelpPosition, std::max<std::size_t>(width > 20 ? width - 20 : 0, 4)));
  if (!positionals.empty()) out += "\npositional arguments:\n" + format_entries(positionals, help_position, width);
  if (!options.empty()) out += "\noptions:\n" + format_entries(options, help_position, width);
  return out;
}

std::string Parser::format_usage() const { return usage_for(prog()) + "\n"; }

std::string Parser::format_help() const { return help_for(prog()); }

void Parser::print_help(std::ostream& out) const { out << format_help(); }

// Replays the words before the cursor the way parse_into reads them: option values are skipped and
// command words lead into subparsers. A word that is no command gives no candidates, and no
// candidates are given while an option waits for its value.
std::vector<std::string> Parser::complete(std::span<const std::string> before, std::string_view current) const {
  const Parser* parser = this;
  bool value_expected = false;
  bool options_ended = false;
  for (const std::string& word : before) {
    if (value_expected) {
      value_expected = false;
      continue;
    }
    if (word == "--" && !options_ended) {
      options_ended = true;
      continue;
    }
    if (!options_ended && looks_like_option(word)) {
      const auto [argument, attached] = parser->match_option(word);
      // Only an Option without an attached value takes the next word; "--name=x" takes nothing
      // more.
      value_expected = argument && argument->kind == Kind::Option && !attached;
      continue;
    }
    if (!parser->commands_dest_) continue;
    const Command* command = parser->find_command(word);
    if (!command) return {};
    parser = command->parser.get();
  }
  if (value_expected) return {};

  std::vector<std::string> candidates;
  // A current word starting with "-" lists matching option names of the parser reached; otherwise
  // matching command names. Positionals never give candidates.
  if (current.starts_with("-") && !options_ended) {
    for (const Argument& argument : parser->arguments_) {
      for (const std::string& name : argument.names) {
        if (name.starts_with(current)) candidates.push_back(name);
      }
    }
    return candidates;
  }
  for (const Command& command : parser->commands_) {
    if (command.name.starts_with(current)) candidates.push_back(command.name);
  }
  return candidates;
}

bool completion_requested() { return std::getenv("COMP_LINE") != nullptr; }

namespace {

// Where the cursor stands in the line. bash counts COMP_POINT in characters
// of the line's text (UTF-8 here); a line that is not valid UTF-8 can only be
// counted in bytes.
std::size_t cursor_offset(std::string_view line, std::size_t point) {
  try {
    util::check_utf8(line);
  } catch (const util::ValueError&) {
    // Not UTF-8: COMP_POINT is taken as a byte count, capped at the line's length.
    return std::min(point, line.size());
  }
  std::size_t characters = 0;
  for (std::size_t at = 0; at < line.size(); ++at) {
    const bool continues = (static_cast<unsigned char>(line[at]) & 0xC0) == 0x80;
    // Counts only lead bytes. In "é a" with point 2, 'é' (two bytes) is character 0, the blank
    // character 1, and 'a' at byte 3 is character 2, so the line is cut to "é ".
    if (!continues && characters++ == point) return at;
  }
  return line.size();
}

}  // namespace

void offer_completion(const Parser& parser) {
  const char* line = std::getenv("COMP_LINE");
  if (!line) return;
  std::string typed(line);
  std::size_t point = std::string::npos;
  std::string_view point_text(std::getenv("COMP_POINT") ? std::getenv("COMP_POINT") : "");
  // A missing or unparsable COMP_POINT leaves npos, so the whole line is used.
  std::from_chars(point_text.data(), point_text.data() + point_text.size(), point);
  typed.resize(cursor_offset(typed, point));

  std::vector<std::string> words = split_words(typed);
  std::string current;
  // A line ending in a non-blank means its last word is the one being completed; after a blank the
  // current word is empty.
  if (!typed.empty() && !std::isspace(static_cast<unsigned char>(typed.back())) && !words.empty()) {
    current = words.back();
    words.pop_back();
  }
  if (!words.empty()) words.erase(words.begin());  // the program's own name
  std::string candidates;
  for (const std::string& candidate : parser.complete(words, current)) candidates += candidate + "\n";
  // The shell takes what arrived for the whole answer: one cut short is a
  // failure, which it can tell by the status.
  std::cout << std::flush;
  // Exits 0 only when every candidate was written, else 1.
  std::exit(util::write_output(stdout, candidates) ? 0 : 1);
}

}  // namespace quarn_vorare::cli::grammar
