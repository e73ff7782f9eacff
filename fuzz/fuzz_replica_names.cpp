// The replica tools' name and date helpers on any text: the day in a day
// file's name, read by the missing-day check and the comparison engine alike,
// and replica_diff's date argument. None fails but as documented, and a day
// read from a name is the one its last digits spell.
#include <cstdlib>

#include "fuzz_support.hpp"
#include "quarn_vorare/cli/replica_diff.hpp"
#include "quarn_vorare/profile_logs/replicas/replica_gap_check.hpp"
#include "quarn_vorare/util/datetime.hpp"
#include "quarn_vorare/util/errors.hpp"

namespace cli = quarn_vorare::cli;
namespace replicas = quarn_vorare::profile_logs::replicas;
namespace util = quarn_vorare::util;

namespace {

void check_name(std::string_view name) {
  const auto day = util::day_of_day_file_name(name);
  if (day && !name.ends_with("-" + day->stamp() + ".csv")) std::abort();
  // With a single final line feed dropped, the name is read as a day file
  // name unless another line feed is left in it.
  std::string_view bare = name;
  if (bare.ends_with('\n')) bare.remove_suffix(1);
  const auto extracted = replicas::extract_date_from_filename(name);
  const bool other_line_feed = bare.find('\n') != std::string_view::npos;
  if (extracted != (other_line_feed ? std::nullopt : util::day_of_day_file_name(bare))) std::abort();
}

void check_date_argument(std::string_view text) {
  try {
    // Only strict YYYY-MM-DD is taken, so the date writes back as the text.
    if (cli::valid_date(text).isoformat() != text) std::abort();
  } catch (const quarn_vorare::util::ArgumentTypeError& error) {
    if (error.message() != "Invalid date format: " + std::string(text) + ". Use YYYY-MM-DD") std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = qv_fuzz::as_text(data, size);
  check_name(text);
  // A command-line word ends at its first NUL.
  check_date_argument(text.substr(0, text.find('\0')));
  return 0;
}
