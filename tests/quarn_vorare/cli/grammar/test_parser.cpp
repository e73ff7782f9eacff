/*
 * Checks the command-line grammar against a small program built by make_parser. It covers how
 * words become a ValueMap keyed by each argument's destination, the usage errors and help texts
 * the parser throws, parse_args' exit statuses, and the completions it offers both by direct call
 * and through bash's COMP_LINE and COMP_POINT. Each parse builds a fresh parser, so no state
 * carries from one case to the next. Help and usage text follow the COLUMNS variable, which the
 * fixture pins to 80 and one test narrows to 40. Tests that let the parser end the process run it
 * in a child through qv_test::run_in_child.
 */
#include <gtest/gtest.h>

#include <charconv>

#include "quarn_vorare/cli/grammar/parser.hpp"
#include "support/support.hpp"

namespace grammar = quarn_vorare::cli::grammar;
using quarn_vorare::util::ArgumentTypeError;
using quarn_vorare::util::Value;
using quarn_vorare::util::ValueMap;

namespace {

// from_chars must consume the whole word, so "5x" and "" are refused as well as "x". A leading '-'
// is accepted and a leading '+' is not. The thrown text appears after "argument <name>: " in the
// usage error.
Value to_int(const std::string& word) {
  long number = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), number);
  if (error != std::errc() || end != word.data() + word.size()) throw ArgumentTypeError("not a number: " + word);
  return Value(number);
}

// A small program: a global flag and option, and three commands that cover
// an optional positional before a required one, a required option, and
// raw and re-flowed descriptions.
grammar::Parser make_parser() {
  // add_help is off, so the top level declares its own -h/--help as an ordinary flag. Given before
  // a command it only sets help to true, while each command still gets the standard help that
  // throws HelpRequested.
  grammar::Parser parser({.prog = "prog", .add_help = false});
  parser.add_flag({"-h", "--help"}, {.help = "show help"});
  // The default is deliberately no number: it must come out as it stands.
  parser.add_option({"-n", "--count"}, {.help = "how many", .convert = to_int, .default_value = "unset"});
  parser.add_commands("command");
  // With an optional positional before a required one, a single word goes to target and source
  // stays null.
  grammar::Parser& copy = parser.add_command("copy", {.help = "Copy a file"});
  copy.add_optional_positional("source", {.help = "where from"});
  copy.add_positional("target", {.help = "where to"});
  copy.add_flag({"--force"}, {.help = "overwrite"});
  copy.add_option({"--mode"}, {.help = "file mode", .required = true});
  // Raw keeps the description's line breaks and leading blanks. wrap below uses the default
  // layout, which reflows its words to the width.
  grammar::Parser& show =
      parser.add_command("show", {.help = "Show it",
                                  .description = "Show one thing.\n\n  Indented:   kept as written\n",
                                  .layout = grammar::Layout::Raw});
  show.add_positional("what", {.convert = to_int});
  parser.add_command(
      "wrap", {.help = "Wrap it", .description = "alpha beta gamma\ndelta   epsilon zeta eta theta iota kappa lambda"});
  return parser;
}

// A new parser for each call keeps the cases independent of one another.
ValueMap parse(std::vector<std::string> words) { return make_parser().parse(words); }

// The text of what parsing the words throws: a usage error or a help request.
template <class Thrown>
std::string thrown_text(std::vector<std::string> words) {
  // Any other exception type propagates and fails the test, and "(parsed)" marks a parse that
  // threw nothing so the comparison shows it.
  try {
    parse(words);
  } catch (const Thrown& thrown) {
    return thrown.text();
  }
  return "(parsed)";
}

std::string usage_error(std::vector<std::string> words) { return thrown_text<grammar::UsageError>(words); }
std::string help_of(std::vector<std::string> words) { return thrown_text<grammar::HelpRequested>(words); }

class GrammarTest : public ::testing::Test {
 protected:
  // Help wraps at the COLUMNS width, so pinning it keeps the expected texts the same on any
  // terminal.
  qv_test::ScopedEnv columns_{"COLUMNS", "80"};
};

}  // namespace

TEST_F(GrammarTest, ParsesWordsIntoTypedValuesByDestination) {
  // Every destination is present even when unused: count falls back to its unconverted default and
  // command to null.
  const ValueMap top_defaults{{"help", false}, {"count", "unset"}, {"command", nullptr}};
  struct Case {
    std::vector<std::string> words;
    ValueMap expected;
  };
  // "-n -3" shows that an option taking a value takes the next word even when it looks like a
  // negative number; after copy, a single positional goes to target.
  const Case cases[] = {
      {{}, top_defaults},
      {{"-n", "5"}, {{"help", false}, {"count", 5}, {"command", nullptr}}},
      {{"-n", "-3"}, {{"help", false}, {"count", -3}, {"command", nullptr}}},
      {{"--help"}, {{"help", true}, {"count", "unset"}, {"command", nullptr}}},
      {{"--count=7", "copy", "--mode", "644", "b"},
       {{"help", false},
        {"count", 7},
        {"command", "copy"},
        {"source", nullptr},
        {"target", "b"},
        {"force", false},
        {"mode", "644"}}},
      {{"copy", "a", "b", "--mode=x", "--force"},
       {{"help", false},
        {"count", "unset"},
        {"command", "copy"},
        {"source", "a"},
        {"target", "b"},
        {"force", true},
        {"mode", "x"}}},
      // A word that reads as a negative number is a positional, not an option.
      {{"copy", "--mode", "x", "-1"},
       {{"help", false},
        {"count", "unset"},
        {"command", "copy"},
        {"source", nullptr},
        {"target", "-1"},
        {"force", false},
        {"mode", "x"}}},
      // -h before the command only sets the flag; the command still parses.
      {{"-h", "show", "12"}, {{"help", true}, {"count", "unset"}, {"command", "show"}, {"what", 12}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    EXPECT_EQ(parse(c.words), c.expected);
  }
}

// A short option's value may follow it in the same word, and "--" ends the
// options for the rest of the line: every later word is a command name or a
// positional word.
TEST_F(GrammarTest, AttachedShortValuesAndTheEndOfOptions) {
  // Builds copy's full result, with count at its default unless one is given.
  const auto copy = [](Value source, Value target, bool force, Value mode, Value count = "unset") {
    return ValueMap{{"help", false}, {"count", count},  {"command", "copy"}, {"source", source},
                    {"target", target}, {"force", force}, {"mode", mode}};
  };
  struct Case {
    std::vector<std::string> words;
    ValueMap expected;
  };
  // After "--", words starting with dashes are positional. A second "--" is itself a word, a
  // trailing one adds nothing, and "-1" after it still converts through show's to_int.
  const Case cases[] = {
      {{"-n5"}, {{"help", false}, {"count", 5}, {"command", nullptr}}},
      {{"-n-3"}, {{"help", false}, {"count", -3}, {"command", nullptr}}},
      {{"-n5", "copy", "--mode", "m", "t"}, copy(nullptr, "t", false, "m", 5)},
      {{"copy", "--mode", "m", "--", "-a", "--force"}, copy("-a", "--force", false, "m")},
      {{"copy", "--mode", "m", "--", "--", "t"}, copy("--", "t", false, "m")},
      {{"copy", "--mode", "m", "t", "--"}, copy(nullptr, "t", false, "m")},
      {{"-n", "2", "--", "show", "-1"}, {{"help", false}, {"count", 2}, {"command", "show"}, {"what", -1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    EXPECT_EQ(parse(c.words), c.expected);
  }

  const std::string top = "usage: prog [-h] [-n COUNT] {copy,show,wrap} ...\n";
  const std::string copy_usage = "usage: prog copy [-h] [--force] --mode MODE [source] target\n";
  // "-n -- copy" shows that "--" is never taken as an option's value. After "--" the word "-n" is
  // read as a command name and "--mode" as a positional, so --mode is then reported as missing.
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"-nx"}, top + "prog: error: argument -n/--count: not a number: x\n"},
      // Only a short option that takes a value takes the rest of its word.
      {{"-hn"}, top + "prog: error: unrecognized arguments: -hn\n"},
      {{"--count5"}, top + "prog: error: unrecognized arguments: --count5\n"},
      {{"-n", "--", "copy"}, top + "prog: error: argument -n/--count: expected one argument\n"},
      {{"--", "-n", "5"},
       top + "prog: error: argument command: invalid choice: '-n' (choose from 'copy', 'show', 'wrap')\n"},
      {{"copy", "--", "--mode", "m", "t"},
       copy_usage + "prog copy: error: the following arguments are required: --mode\n"},
      // The end of the options holds for the command's words too.
      {{"--", "copy", "--mode", "m", "t"},
       copy_usage + "prog copy: error: the following arguments are required: --mode\n"},
      {{"show", "--", "-h"}, "usage: prog show [-h] what\nprog show: error: argument what: not a number: -h\n"},
  };
  for (const auto& [words, expected] : refused) {
    SCOPED_TRACE(::testing::PrintToString(words));
    EXPECT_EQ(usage_error(words), expected);
  }
}

// A long word after a dash once ran the negative-number check
// out of stack. The shell passes words of up to 128 KiB.
TEST_F(GrammarTest, NegativeNumbersAreToldFromOptionsInWordsOfAnyLength) {
  // "-" plus these digits is 131071 characters, one short of 128 KiB, and the longest word, "-1."
  // plus digits, is 131073.
  const std::string digits(128 * 1024 - 2, '7');
  struct Case {
    std::string word;
    bool number;  // a positional word; otherwise an unknown option
  };
  // A dash followed by digits with at most one dot, that dot followed by a digit, reads as a
  // number, and so does a lone "-". "-5.", "-.", a second dot or any letter make the word an
  // option.
  const Case cases[] = {
      {"-" + digits, true},  {"-." + digits, true},   {"-1." + digits, true}, {"-5", true},
      {"-.5", true},         {"-", true},             {"-" + digits + "x", false},
      {"-5.", false},        {"-1.2.3", false},       {"-.", false},          {"-x1", false},
  };
  for (const Case& c : cases) {
    // Only the first eight characters go into the trace, keeping the long words out of failure
    // output.
    SCOPED_TRACE(c.word.substr(0, 8));
    if (c.number) {
      // A number goes to target untouched, since target has no converter.
      EXPECT_EQ(parse({"copy", "--mode", "x", c.word}).at("target"), Value(c.word));
    } else {
      // Here t fills target first, so the unknown option word is refused.
      EXPECT_THROW(parse({"copy", "--mode", "x", "t", c.word}), grammar::UsageError);
    }
  }
}

TEST_F(GrammarTest, RefusedCommandLinesNameTheArgumentUnderTheParserConcerned) {
  const std::string top = "usage: prog [-h] [-n COUNT] {copy,show,wrap} ...\n";
  const std::string copy = "usage: prog copy [-h] [--force] --mode MODE [source] target\n";
  struct Case {
    std::vector<std::string> words;
    std::string expected;
  };
  // Each message starts with the usage of the parser where the error arose: the top level's for
  // the command choice and -n, copy's for copy's own arguments. Required arguments are listed
  // positionals first. "-h nope" still fails on the command because the top-level -h is only a
  // flag.
  const Case cases[] = {
      {{"nope"}, top + "prog: error: argument command: invalid choice: 'nope' (choose from 'copy', 'show', 'wrap')\n"},
      {{"--bogus"}, top + "prog: error: unrecognized arguments: --bogus\n"},
      {{"-n"}, top + "prog: error: argument -n/--count: expected one argument\n"},
      {{"-n", "--help"}, top + "prog: error: argument -n/--count: expected one argument\n"},
      {{"-n", "x"}, top + "prog: error: argument -n/--count: not a number: x\n"},
      {{"copy", "--mode", "m"}, copy + "prog copy: error: the following arguments are required: target\n"},
      {{"copy"}, copy + "prog copy: error: the following arguments are required: target, --mode\n"},
      {{"copy", "--mode", "m", "a", "b", "c"}, copy + "prog copy: error: unrecognized arguments: c\n"},
      {{"copy", "--mode", "m", "t", "--count"}, copy + "prog copy: error: unrecognized arguments: --count\n"},
      {{"copy", "--mode"}, copy + "prog copy: error: argument --mode: expected one argument\n"},
      {{"copy", "--force=yes", "--mode", "m", "t"},
       copy + "prog copy: error: argument --force: ignored explicit argument 'yes'\n"},
      {{"show", "x"}, "usage: prog show [-h] what\nprog show: error: argument what: not a number: x\n"},
      {{"-h", "nope"},
       top + "prog: error: argument command: invalid choice: 'nope' (choose from 'copy', 'show', "
             "'wrap')\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    EXPECT_EQ(usage_error(c.words), c.expected);
  }
}

TEST_F(GrammarTest, CommandHelpListsUsageDescriptionAndArguments) {
  // copy's help shows its usage, its help text as the description, then positionals and options,
  // including the generated -h/--help that make_parser never declares on copy.
  EXPECT_EQ(help_of({"copy", "-h"}),
            "usage: prog copy [-h] [--force] --mode MODE [source] target\n"
            "\n"
            "Copy a file\n"
            "\n"
            "positional arguments:\n"
            "  source       where from\n"
            "  target       where to\n"
            "\n"
            "options:\n"
            "  -h, --help   show this help message and exit\n"
            "  --force      overwrite\n"
            "  --mode MODE  file mode\n");
}

TEST_F(GrammarTest, HelpStopsTheParseBeforeMissingArgumentsAreReported) {
  // Only the first 17 characters are checked: help is raised even though target and --mode are
  // missing.
  EXPECT_EQ(help_of({"copy", "--help"}).substr(0, 17), "usage: prog copy ");
  // --help is not taken as --mode's value, so the missing value is reported instead of help.
  EXPECT_EQ(usage_error({"copy", "--mode", "--help"}),
            "usage: prog copy [-h] [--force] --mode MODE [source] target\n"
            "prog copy: error: argument --mode: expected one argument\n");
}

TEST_F(GrammarTest, RawDescriptionKeepsLineBreaksAndLeadingBlanks) {
  EXPECT_EQ(help_of({"show", "-h"}),
            "usage: prog show [-h] what\n"
            "\n"
            "Show one thing.\n"
            "\n"
            "  Indented:   kept as written\n"
            "\n"
            "positional arguments:\n"
            "  what\n"
            "\n"
            "options:\n"
            "  -h, --help  show this help message and exit\n");
}

TEST_F(GrammarTest, ReflowedDescriptionAndHelpFollowTheTerminalWidth) {
  qv_test::ScopedEnv narrow("COLUMNS", "40");
  // At 40 columns the wrap description is reflowed, with its line break and run of spaces turned
  // into single spaces, and each help text wraps under its own column.
  EXPECT_EQ(help_of({"wrap", "-h"}),
            "usage: prog wrap [-h]\n"
            "\n"
            "alpha beta gamma delta epsilon zeta\n"
            "eta theta iota kappa lambda\n"
            "\n"
            "options:\n"
            "  -h, --help  show this help message\n"
            "              and exit\n");
  // The usage line wraps too, and its continuation is indented to line up after "usage: prog ".
  EXPECT_EQ(make_parser().format_usage(),
            "usage: prog [-h] [-n COUNT]\n"
            "            {copy,show,wrap} ...\n");
}

TEST_F(GrammarTest, StandardHelpListsCommandsAndPutsLongOptionsHelpOnTheNextLine) {
  // An invocation too wide for the help column, like "-n COUNT, --count COUNT", puts its help on
  // the next line at that column; -h shows make_parser's own help text here.
  EXPECT_EQ(make_parser().format_help(),
            "usage: prog [-h] [-n COUNT] {copy,show,wrap} ...\n"
            "\n"
            "positional arguments:\n"
            "  {copy,show,wrap}\n"
            "    copy                Copy a file\n"
            "    show                Show it\n"
            "    wrap                Wrap it\n"
            "\n"
            "options:\n"
            "  -h, --help            show help\n"
            "  -n COUNT, --count COUNT\n"
            "                        how many\n");
}

TEST_F(GrammarTest, ProcessArgumentsEndWithStatusTwoOnErrorAndZeroAfterHelp) {
  // parse_args ends the process on an error or on help, so it runs in a child. The lambda reaches
  // 7 only when parsing goes on, which tells that case apart from exits 0 and 2.
  const auto run = [](std::vector<const char*> argv) {
    return qv_test::run_in_child([&] {
      make_parser().parse_args(static_cast<int>(argv.size()), argv.data());
      return 7;
    });
  };
  const qv_test::ChildResult refused = run({"prog", "copy", "--mode", "m"});
  // An error exits with status 2, printing only to stderr.
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "usage: prog copy [-h] [--force] --mode MODE [source] target\n"
            "prog copy: error: the following arguments are required: target\n");

  const qv_test::ChildResult help = run({"prog", "show", "-h"});
  EXPECT_EQ(help.status, 0);
  // The help printed on stdout is the same text that HelpRequested carries.
  EXPECT_EQ(help.out, help_of({"show", "-h"}));
  EXPECT_EQ(help.err, "");

  const qv_test::ChildResult parsed = run({"prog", "show", "3"});
  EXPECT_EQ(parsed.status, 7);
}

TEST_F(GrammarTest, UnnamedParserNamesTheProgramAsStarted) {
  grammar::Parser parser({.add_help = false});
  // program_invocation_short_name is the process's own short name as glibc records it; with no
  // prog given, the usage falls back to it.
  EXPECT_EQ(parser.format_usage(), "usage: " + std::string(program_invocation_short_name) + "\n");
}

TEST_F(GrammarTest, CompletesCommandsAndOptionsOfTheParserInForce) {
  struct Case {
    std::vector<std::string> before;
    std::string current;
    std::vector<std::string> expected;
  };
  // Offers follow the parser in force. After "-n" a value is due, so nothing is offered. After
  // copy only copy's options are offered, and nothing for an empty word. An unknown command, and
  // options after "--", get nothing, while command names are still offered after "--".
  const Case cases[] = {
      {{}, "", {"copy", "show", "wrap"}},
      {{}, "c", {"copy"}},
      {{}, "-", {"-h", "--help", "-n", "--count"}},
      {{}, "--c", {"--count"}},
      {{"-n"}, "", {}},
      {{"-n", "3"}, "s", {"show"}},
      {{"--count=3"}, "w", {"wrap"}},
      {{"copy"}, "--", {"--help", "--force", "--mode"}},
      {{"copy"}, "", {}},
      {{"copy", "--mode"}, "", {}},
      {{"nope"}, "-", {}},
      {{"-n3"}, "s", {"show"}},
      {{"--"}, "-", {}},
      {{"--"}, "c", {"copy"}},
      {{"copy", "--"}, "--", {}},
  };
  const grammar::Parser parser = make_parser();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.before) + " " + c.current);
    EXPECT_EQ(parser.complete(c.before, c.current), c.expected);
  }
}

TEST_F(GrammarTest, CompletionRequestFromBashIsAnsweredAndEndsTheProcess) {
  struct Case {
    const char* line;
    const char* point;
    std::string out;
  };
  // COMP_POINT is the cursor's offset in COMP_LINE. In "prog s copy" at 6 only "s" is completed,
  // and the text after the cursor is ignored.
  const Case cases[] = {
      {"prog co", "7", "copy\n"},
      {"prog copy --f", "13", "--force\n"},
      {"prog s copy", "6", "show\n"},
      {"prog ", "5", "copy\nshow\nwrap\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    qv_test::ScopedEnv line("COMP_LINE", c.line);
    qv_test::ScopedEnv point("COMP_POINT", c.point);
    const qv_test::ChildResult result = qv_test::run_in_child([] {
      grammar::offer_completion(make_parser());
      return 7;
    });
    // Answering a request ends the child with status 0, so the lambda's 7 is never reached.
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, c.out);
  }
}

TEST_F(GrammarTest, NoCompletionRequestLeavesTheProgramRunning) {
  qv_test::ScopedEnv line("COMP_LINE", std::nullopt);
  const qv_test::ChildResult result = qv_test::run_in_child([] {
    grammar::offer_completion(make_parser());
    return 7;
  });
  // Without COMP_LINE, offer_completion returns and the program goes on to its own 7, printing
  // nothing.
  EXPECT_EQ(result.status, 7);
  EXPECT_EQ(result.out, "");
}

TEST_F(GrammarTest, DeclaringAnOptionNameTwiceIsRefused) {
  grammar::Parser parser;
  // A default-built parser already declares --help, so this second declaration throws ValueError.
  EXPECT_THROW(parser.add_flag({"--help"}), quarn_vorare::util::ValueError);
}
