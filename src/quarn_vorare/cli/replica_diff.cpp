// The command line is parsed here by hand: it is four positionals and the
// help option, with the usage line, error line and status 2 of the usual
// command-line parsers.
#include "quarn_vorare/cli/replica_diff.hpp"

#include <array>
#include <cstdlib>
#include <iostream>
#include <system_error>

#include <fmt/format.h>

#include "quarn_vorare/util/errors.hpp"
#include "quarn_vorare/util/terminal.hpp"

namespace quarn_vorare::cli {

namespace fs = std::filesystem;
using profile_logs::replicas::compare_replicas;
using profile_logs::replicas::FileEntry;

namespace {

// ---- command line ----

constexpr std::string_view PROG = "replica_diff";
// Printed ahead of the help text and ahead of every refusal; it ends in a newline so the
// "replica_diff: error:" line in refuse starts on a line of its own.
constexpr std::string_view USAGE = "usage: replica_diff [-h] folder_1 folder_2 [start_date] [end_date]\n";
constexpr std::string_view DESCRIPTION = "Compare two replica folders containing dated CSV files\n";

// The name shows in the help column and in error messages ("argument start_date: ...", "required:
// folder_1"), so a positional's index in POSITIONALS must match the index date_argument is given.
struct Positional {
  std::string_view name;
  std::string_view help;
};

// The first two entries of POSITIONALS are required; the two dates after them are optional and
// fill strictly in order, so an end date can only be given with a start date.
constexpr std::size_t REQUIRED_POSITIONALS = 2;
constexpr std::array POSITIONALS{
    Positional{"folder_1", "Path to the first replica folder"},
    Positional{"folder_2", "Path to the second replica folder"},
    Positional{"start_date", "Start date for filtering (YYYY-MM-DD format, optional)"},
    Positional{"end_date", "End date for filtering (YYYY-MM-DD format, optional)"},
};

// main destructures this in field order; a date is nullopt when its word was not given.
struct CommandLine {
  fs::path folder_1;
  fs::path folder_2;
  std::optional<util::Date> start_date;
  std::optional<util::Date> end_date;
};

// Exits during the scan, before any check, so "-h" anywhere before "--" wins over missing folders,
// bad dates or unknown options. Names are padded to 10 characters, exactly the length of the
// longest, start_date.
[[noreturn]] void print_help() {
  std::cout << USAGE << '\n' << DESCRIPTION << "\npositional arguments:\n";
  for (const auto& positional : POSITIONALS) std::cout << fmt::format("  {:<10}  {}\n", positional.name, positional.help);
  std::cout << "\noptions:\n  -h, --help  show this help message and exit\n" << USAGE_EXAMPLES << std::flush;
  std::exit(0);
}

// Writes the usage, then "replica_diff: error: MESSAGE", and ends with status 2; std::endl flushes
// before the exit.
[[noreturn]] void refuse(std::string_view message) {
  std::cerr << USAGE << PROG << ": error: " << message << std::endl;
  std::exit(2);
}

// A missing index means the date was not given. A refused word keeps valid_date's text after the
// argument's name, e.g. "argument end_date: Invalid date format: x. Use YYYY-MM-DD".
std::optional<util::Date> date_argument(const std::vector<std::string>& positionals, std::size_t index) {
  if (index >= positionals.size()) return std::nullopt;
  try {
    return valid_date(positionals[index]);
  } catch (const util::ArgumentTypeError& error) {
    refuse(fmt::format("argument {}: {}", POSITIONALS[index].name, error.message()));
  }
}

// One pass sorts words: after "--" every word is positional, and a lone "-" is always positional.
// Checks then run in a fixed order (missing folders, start date, end date, extra words), so only
// the first failure is reported; "a -v" reports folder_2 missing and never mentions -v.
CommandLine parse_command_line(const std::vector<std::string>& args) {
  std::vector<std::string> positionals;
  std::vector<std::string> unrecognized;
  bool options_ended = false;
  for (const auto& arg : args) {
    if (!options_ended && arg == "--") {
      options_ended = true;
    } else if (!options_ended && (arg == "-h" || arg == "--help")) {
      print_help();
    } else if (!options_ended && arg.size() > 1 && arg.front() == '-') {
      unrecognized.push_back(arg);
    } else {
      positionals.push_back(arg);
    }
  }
  // With one word, missing is "folder_2"; with none, "folder_1, folder_2".
  if (positionals.size() < REQUIRED_POSITIONALS) {
    std::vector<std::string_view> missing;
    for (auto i = positionals.size(); i < REQUIRED_POSITIONALS; ++i) missing.push_back(POSITIONALS[i].name);
    refuse(fmt::format("the following arguments are required: {}", fmt::join(missing, ", ")));
  }
  // Braced initializers run left to right, so a bad start_date is refused before end_date is
  // looked at.
  CommandLine command_line{positionals[0], positionals[1], date_argument(positionals, 2),
                           date_argument(positionals, 3)};
  // Words past the fourth follow the unknown options, so "a b c d e -v" gives "unrecognized
  // arguments: -v e".
  for (auto i = POSITIONALS.size(); i < positionals.size(); ++i) unrecognized.push_back(positionals[i]);
  if (!unrecognized.empty()) refuse(fmt::format("unrecognized arguments: {}", fmt::join(unrecognized, " ")));
  return command_line;
}

// ---- report ----

constexpr std::int64_t KIB = 1024;
// Used as strict bounds in format_size: values below KIB in magnitude are shown in bytes, values
// below MIB in KB.
constexpr std::int64_t MIB = 1024 * 1024;
constexpr std::size_t PATH_COLUMN = 50;
constexpr std::size_t SIZE_COLUMN = 12;
// Kept below PATH_COLUMN so a shortened path always fits its column with room to spare.
constexpr std::size_t PATH_SHOWN_WHOLE = 48;
const std::string DOUBLE_RULE(80, '=');
const std::string SINGLE_RULE(80, '-');

// Byte length of the UTF-8 character at the start of `text`; a byte that
// starts no valid sequence is a character of its own, so names that are not
// valid UTF-8 still line up.
std::size_t char_bytes(std::string_view text) {
  // Requires non-empty text; char_starts only calls it with at least one byte left.
  const auto lead = static_cast<unsigned char>(text[0]);
  // The second byte's range is checked exactly; any further bytes only need to be continuation
  // bytes.
  struct Form {
    unsigned char lead_min, lead_max;
    std::size_t length;
    unsigned char second_min, second_max;  // excludes overlong forms and surrogates
  };
  static constexpr std::array FORMS{
      Form{0xC2, 0xDF, 2, 0x80, 0xBF}, Form{0xE0, 0xE0, 3, 0xA0, 0xBF}, Form{0xE1, 0xEC, 3, 0x80, 0xBF},
      Form{0xED, 0xED, 3, 0x80, 0x9F}, Form{0xEE, 0xEF, 3, 0x80, 0xBF}, Form{0xF0, 0xF0, 4, 0x90, 0xBF},
      Form{0xF1, 0xF3, 4, 0x80, 0xBF}, Form{0xF4, 0xF4, 4, 0x80, 0x8F},
  };
  // The first form whose lead range holds the byte decides; a lead byte in no range, or a sequence
  // cut short or broken, counts as one byte.
  for (const auto& form : FORMS) {
    if (lead < form.lead_min || lead > form.lead_max) continue;
    if (text.size() < form.length) return 1;
    const auto second = static_cast<unsigned char>(text[1]);
    if (second < form.second_min || second > form.second_max) return 1;
    for (std::size_t i = 2; i < form.length; ++i) {
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 1;
    }
    return form.length;
  }
  return 1;
}

// Byte offsets at which the characters of `text` start.
std::vector<std::size_t> char_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  // Each step advances at least one byte, so the loop ends, and the count of starts is the
  // character count.
  for (std::size_t at = 0; at < text.size(); at += char_bytes(text.substr(at))) starts.push_back(at);
  return starts;
}

// Left-aligned in `width` characters; a longer text is kept whole.
std::string fill(std::string_view text, std::size_t width) {
  // Counts characters, not bytes, so a two-byte character padded to width 5 gets four spaces, not
  // three.
  const auto length = char_starts(text).size();
  return std::string(text) + std::string(length < width ? width - length : 0, ' ');
}

std::string display_path(std::string_view relative_path) {
  const auto starts = char_starts(relative_path);
  // Longer paths keep their last 45 characters behind "...", 48 in all; a 60-character path keeps
  // characters 15 to 59, always cut at a character start.
  if (starts.size() <= PATH_SHOWN_WHOLE) return std::string(relative_path);
  return "..." + std::string(relative_path.substr(starts[starts.size() - (PATH_SHOWN_WHOLE - 3)]));
}

std::string date_or_any(const std::optional<util::Date>& day) { return day ? day->isoformat() : "any"; }

// Every line is flushed at once: the interrupt handler writes its own line
// straight to the descriptor and must find nothing still buffered. A line
// that cannot be written (a full disk, a closed or broken standard output)
// fails the report: an unprinted report must never pass for a comparison.
void line(std::string_view text = {}) { util::write_output_or_raise(stdout, std::string(text) + '\n'); }

// Blank line, rule, title, rule; every section and the report itself open this way.
void heading(std::string_view title, const std::string& rule) {
  line();
  line(rule);
  line(title);
  line(rule);
}

// The title arrives ending in " (" and this completes it, e.g. "SECTION 1: Files only in Folder 1
// (3 files)".
void print_file_section(std::string_view title, const std::vector<FileEntry>& entries) {
  heading(fmt::format("{}{} files)", title, entries.size()), SINGLE_RULE);
  if (entries.empty()) line("  (none)");
  for (const auto& entry : entries) line(fmt::format("  {} ({})", entry.relative_path, format_size(entry.size)));
}

// Each row pads all four cells, the last one too; the second row uses dashes as wide as each
// column.
void print_differences(const ComparisonReport& report) {
  heading(fmt::format("SECTION 3: Files with differences ({} files)", report.different_files.size()), SINGLE_RULE);
  if (report.different_files.empty()) {
    line("  (none)");
    return;
  }
  const auto row = [](std::string_view path, std::string_view size_1, std::string_view size_2,
                      std::string_view diff) {
    line(fmt::format("  {} {} {} {}", fill(path, PATH_COLUMN), fill(size_1, SIZE_COLUMN), fill(size_2, SIZE_COLUMN),
                     fill(diff, SIZE_COLUMN)));
  };
  row("File", "Size 1", "Size 2", "Diff");
  const std::string path_rule(PATH_COLUMN, '-');
  const std::string size_rule(SIZE_COLUMN, '-');
  row(path_rule, size_rule, size_rule, size_rule);
  for (const auto& entry : report.different_files) {
    row(display_path(entry.relative_path), format_size(entry.size_1), format_size(entry.size_2),
        format_size_diff(entry.size_diff));
  }
}

// total is the same sum main turns into the exit status, so "identical" is printed exactly when
// the status is 0.
void print_summary(const ComparisonReport& report) {
  heading("SUMMARY", DOUBLE_RULE);
  const auto only_1 = report.only_in_folder_1.size();
  const auto only_2 = report.only_in_folder_2.size();
  const auto different = report.different_files.size();
  const auto total = only_1 + only_2 + different;
  if (total == 0) {
    line("  \u2713 Folders are identical!");
    return;
  }
  line(fmt::format("  \u2717 Found {} difference(s):", total));
  if (only_1 > 0) line(fmt::format("    - {} file(s) only in Folder 1", only_1));
  if (only_2 > 0) line(fmt::format("    - {} file(s) only in Folder 2", only_2));
  if (different > 0) line(fmt::format("    - {} file(s) with size differences", different));
}

// The error_code overload makes a failed check count as "does not exist" instead of throwing.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

// The date parser's ValueError becomes an ArgumentTypeError, whose message date_argument passes
// into the usage error.
util::Date valid_date(std::string_view date_str) {
  try {
    return util::Date::parse_iso(date_str);
  } catch (const util::ValueError&) {
    throw util::ArgumentTypeError(fmt::format("Invalid date format: {}. Use YYYY-MM-DD", date_str));
  }
}

std::string format_size(std::int64_t size_bytes) {
  // 1023 gives "1023 B", 1024 "1.0 KB", 1536 "1.5 KB", 1048576 "1.00 MB"; negatives mirror this,
  // so -2048 gives "-2.0 KB".
  if (size_bytes > -KIB && size_bytes < KIB) return fmt::format("{} B", size_bytes);
  if (size_bytes > -MIB && size_bytes < MIB) return fmt::format("{:.1f} KB", static_cast<double>(size_bytes) / KIB);
  return fmt::format("{:.2f} MB", static_cast<double>(size_bytes) / MIB);
}

std::string format_size_diff(std::int64_t size_diff) {
  // Only growth gets a sign added; zero has none and a negative keeps its own minus.
  return size_diff > 0 ? "+" + format_size(size_diff) : format_size(size_diff);
}

// Every line goes through line(), so a failed write throws out of here into main's catch and the
// report never counts as delivered.
void print_report(const ComparisonReport& report, const fs::path& folder_1, const fs::path& folder_2,
                  const std::optional<util::Date>& start_date, const std::optional<util::Date>& end_date) {
  heading("REPLICA COMPARISON REPORT", DOUBLE_RULE);
  line();
  line("Folder 1: " + folder_1.string());
  line("Folder 2: " + folder_2.string());
  // The range line appears only when at least one bound was given; a missing bound reads "any".
  if (start_date || end_date) line(fmt::format("Date Range: {} to {}", date_or_any(start_date), date_or_any(end_date)));
  line();
  line(fmt::format("Total files in Folder 1: {}", report.total_files_1));
  line(fmt::format("Total files in Folder 2: {}", report.total_files_2));
  line(fmt::format("Identical files: {}", report.identical_files));
  print_file_section("SECTION 1: Files only in Folder 1 (", report.only_in_folder_1);
  print_file_section("SECTION 2: Files only in Folder 2 (", report.only_in_folder_2);
  print_differences(report);
  print_summary(report);
  line();
}

// Status 0 for identical folders, 1 for differences, 2 for a missing folder or any failure;
// parse_command_line may already have ended the process with 0 or 2. The missing-folder messages
// go to standard output.
MainResult main(const std::vector<std::string>& args) {
  const auto command_line = parse_command_line(args);
  const auto& [folder_1, folder_2, start_date, end_date] = command_line;
  if (!path_exists(folder_1)) {
    util::write_output(stdout, "Error: Folder 1 does not exist: " + folder_1.string() + '\n');
    return {2, std::nullopt};
  }
  if (!path_exists(folder_2)) {
    util::write_output(stdout, "Error: Folder 2 does not exist: " + folder_2.string() + '\n');
    return {2, std::nullopt};
  }
  // Names the step that threw for the trace on standard error.
  std::string_view stage = "compare_replicas";
  try {
    auto report = compare_replicas(folder_1, folder_2, start_date, end_date);
    stage = "print_report";
    print_report(report, folder_1, folder_2, start_date, end_date);
    const auto total_differences =
        report.only_in_folder_1.size() + report.only_in_folder_2.size() + report.different_files.size();
    // The report is returned only after it was printed in full.
    return {total_differences == 0 ? 0 : 1, std::move(report)};
  } catch (const std::exception& error) {
    // Where the report itself could not be written, this line may not be
    // either; the trace below still tells why.
    util::write_output(stdout, fmt::format("Error during comparison: {}\n", error.what()));
    std::cerr << "Failure in " << stage << ":\n" << util::format_trace(error) << std::endl;
    return {2, std::nullopt};
  }
}

}  // namespace quarn_vorare::cli

#ifdef QV_REPLICA_DIFF_PROGRAM

#include <csignal>

#include <unistd.h>

namespace {

// Ctrl-C ends the run at any moment, also inside a blocking read or write, so
// the handler itself finishes the process; only async-signal-safe calls here.
void on_interrupt(int) {
  // sizeof counts the closing NUL, hence the minus one; _exit skips stream flushing, which line()
  // makes unneeded.
  static constexpr char message[] = "\nKeyboardInterrupt: Operation cancelled by user.\n";
  [[maybe_unused]] const auto written = ::write(STDOUT_FILENO, message, sizeof message - 1);
  ::_exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  // Zero-initialized: no flags set, and the empty mask blocks no other signal during the handler.
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  // A reader that went away fails the report's next write (EPIPE), which
  // ends the run with status 2 like any report that cannot be written.
  ::signal(SIGPIPE, SIG_IGN);
  // The vector skips argv[0]; .first is the exit status of the result.
  return quarn_vorare::cli::main({argv + 1, argv + argc}).first;
}

#endif
