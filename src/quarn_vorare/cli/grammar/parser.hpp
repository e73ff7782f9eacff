// A small reusable command-line grammar for the package's programs (tavik,
// fleet_sync, replica_diff): arguments are declared, the words of a command
// line come back as a map from destination to a typed util::Value.
//
// Written here rather than taken from CLI11 (Debian's libcli11-dev 2.1):
// CLI11 keeps every value as a string, so typed results by destination would
// need a second layer that runs each converter again; it puts its own words
// around a converter's refusal and has its own help and error layout
// ("Usage:", "ERROR:"), while our operators read the `usage: ...` /
// `PROG: error: ...` form with the refusal text as it stands; its help option
// always stops the parse, where -h before the command must only set a flag;
// an optional positional before a required one needs positionals_at_end to
// give way; and it has no shell completion. Wrapping all of that is as much
// code as the parser below.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_vorare/util/errors.hpp"
#include "quarn_vorare/util/value.hpp"

namespace quarn_vorare::cli::grammar {

// Turns one word into the argument's value, or refuses it with
// util::ArgumentTypeError, whose text is shown to the operator as it stands.
using Converter = std::function<util::Value(const std::string& word)>;

// How a description is laid out in help: re-flowed to the terminal width, or
// printed as written (line breaks and leading blanks kept).
enum class Layout { Reflow, Raw };

struct ArgumentSpec {
  std::optional<std::string> help{};
  // Empty: a positional's own name; for an option the first long name
  // without its leading dashes and with dashes turned into underscores.
  std::string dest{};
  // None: the word as typed, as text.
  Converter convert{};
  // Value of an option or optional positional that is not given; used as
  // it stands, never converted. Null means absent.
  util::Value default_value{};
  bool required = false;  // options only; positionals are always required
};

struct ParserSpec {
  // None: the name under which the program was started.
  std::optional<std::string> prog{};
  std::optional<std::string> description{};
  Layout layout = Layout::Reflow;
  // An automatic -h/--help that prints this parser's help and stops.
  bool add_help = true;
};

struct CommandSpec {
  std::string help{};                        // one line beside the command's name in the parent's help
  std::optional<std::string> description{};  // none: the help text
  Layout layout = Layout::Reflow;
};

// A refused command line. text() is what goes to standard error: the usage
// of the parser concerned and "PROG: error: MESSAGE".
class UsageError : public util::Error {
 public:
  UsageError(std::string message, std::string usage, std::string prog);
  std::string_view kind() const noexcept override { return "UsageError"; }
  std::string text() const;

 private:
  std::string usage_;
  std::string prog_;
};

// A command's automatic help option was given; text() is its help.
class HelpRequested {
 public:
  explicit HelpRequested(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

class Parser {
 public:
  explicit Parser(ParserSpec spec = {});
  Parser(Parser&&) noexcept;
  Parser& operator=(Parser&&) noexcept;
  ~Parser();

  // true when given, false otherwise.
  void add_flag(std::vector<std::string> names, ArgumentSpec spec = {});
  // The name followed by one value word (or --name=value, or -nVALUE for a
  // short name).
  void add_option(std::vector<std::string> names, ArgumentSpec spec = {});
  // One word, required.
  void add_positional(std::string name, ArgumentSpec spec = {});
  // Zero or one word. Positional words fill the positionals left to right,
  // and an optional one takes a word only while there are more words than
  // required positionals left to fill.
  void add_optional_positional(std::string name, ArgumentSpec spec = {});
  // The command slot: the first positional word names a command, and every
  // later word belongs to that command's parser. Not requiring a command:
  // without one, dest is absent.
  void add_commands(std::string dest);
  // A command of the slot; its parser is returned for its own arguments.
  Parser& add_command(std::string name, CommandSpec spec);

  void set_prog(std::string prog) { prog_ = std::move(prog); }
  std::string prog() const;

  // Every destination of this parser with its value or default (null when
  // absent), then the chosen command's. A "--" ends the options: every word
  // after it is a command name or a positional word, however it begins.
  // Fails with UsageError or HelpRequested.
  util::ValueMap parse(std::span<const std::string> words) const;
  // The process's arguments (argv[0] is skipped). Help goes to standard
  // output with status 0 (help that cannot be written fails with OSError),
  // a usage error to standard error with status 2.
  util::ValueMap parse_args(int argc, const char* const argv[]) const;

  std::string format_usage() const;
  std::string format_help() const;
  void print_help(std::ostream& out) const;

  // Completions of the word being typed (`current`), given the words before
  // it (the program name excluded): command names where a command may
  // stand, option names of the parser in force when the word starts with a
  // dash, nothing where a value is expected.
  std::vector<std::string> complete(std::span<const std::string> before, std::string_view current) const;

  // Declared arguments and commands; their shape is the parser's own.
  struct Argument;
  struct Command;

 private:
  void add_argument(Argument argument);
  const Argument* find_option(std::string_view name) const;
  const Command* find_command(std::string_view name) const;
  // `options_ended`: a "--" came before these words, so none is an option.
  void parse_into(const std::string& prog, std::span<const std::string> words, util::ValueMap& out,
                  bool options_ended) const;
  // The option a word names and the value written with it: "--name=value",
  // or a short option's value written right after it ("-sVALUE").
  std::pair<const Argument*, std::optional<std::string>> match_option(const std::string& word) const;
  // Fills the positionals and reports what is missing or left over.
  void finish(const std::string& prog, const std::vector<std::string>& positional_words,
              const std::vector<const Argument*>& given, std::vector<std::string> unrecognized,
              util::ValueMap& out) const;
  util::Value convert(const std::string& prog, const Argument& argument, const std::string& word) const;
  std::string usage_for(const std::string& prog) const;
  std::string help_for(const std::string& prog) const;
  [[noreturn]] void fail(const std::string& prog, std::string message) const;

  std::optional<std::string> prog_;
  std::optional<std::string> description_;
  Layout layout_;
  std::vector<Argument> arguments_;
  std::optional<std::string> commands_dest_;
  std::vector<Command> commands_;
};

// Bash's `complete -C` protocol: whether the shell runs the program to ask
// for completions (COMP_LINE set).
bool completion_requested();

// When completions are asked for, prints one candidate per line on standard
// output and ends the process with status 0, or 1 when they could not be
// written (the cursor at COMP_POINT, counted in characters, or at the end of
// the line without it); otherwise returns.
void offer_completion(const Parser& parser);

}  // namespace quarn_vorare::cli::grammar
