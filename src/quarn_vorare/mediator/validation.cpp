/*
 * Checks the values an operator gives for meter reads and writes, in two layers: typed checks that
 * throw util::ValueError, and command-line converters that parse text and rethrow any failure as
 * util::ArgumentTypeError. Each converter first refuses an absent argument, then parses the text
 * (whole numbers through parse_whole_number and std::from_chars, rates through
 * util::Decimal::parse), then passes the value to its typed check. cli_valid_rate chains
 * cli_valid_decimal and valid_rate, so text that is not a number fails before any bound or place
 * check is made.
 */
#include "quarn_vorare/mediator/validation.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "quarn_vorare/util/errors.hpp"
#include "quarn_vorare/util/text.hpp"

namespace quarn_vorare::mediator {
namespace {

// The most decimal places valid_rate accepts; its error message states the same limit.
constexpr int kMaxRatePlaces = 5;

// Used by both the typed check and the overflow path of cli_valid_event_log_idx, so the two report
// the same message.
std::string index_out_of_range(std::string_view number) {
  return "Invalid log_idx " + std::string(number) + ". Must be in range 0-9.";
}

// Base-10 whole number with an optional sign and leading zeros; blanks
// around it are ignored. Gives the canonical digits ("-12" for " -012 "), so
// numbers beyond any machine width still report exactly.
std::optional<std::string> parse_whole_number(std::string_view text) {
  text = util::strip_blanks(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Drops leading zeros but keeps at least one digit: for "000", find_first_not_of gives npos,
  // which is clamped to size-1, leaving "0"; "012" becomes "12".
  text.remove_prefix(std::min(text.find_first_not_of('0'), text.size() - 1));
  // A negative zero such as "-0" comes back as "0", so it later passes the 0-9 check.
  return (negative && text != "0" ? "-" : "") + std::string(text);
}

}  // namespace

std::int64_t valid_event_log_idx(std::int64_t idx) {
  // Both bounds are inclusive: 0 and 9 pass, while -1 and 10 throw.
  if (idx < 0 || idx > 9) throw util::ValueError(index_out_of_range(std::to_string(idx)));
  return idx;
}

util::Decimal valid_rate(const util::Decimal& rate) {
  // Only an upper bound is checked, and it compares decimal values, so 1.00000 passes and 1.00001
  // fails.
  if (rate > util::Decimal(1)) {
    throw util::ValueError("Invalid rate " + rate.to_string() + ". Can't be greater than 1 GBP.");
  }
  // The exponent's magnitude counts as the number of places, whatever its sign: an exponent of -5
  // passes and -6 fails.
  const std::int64_t places = rate.exponent() < 0 ? -rate.exponent() : rate.exponent();
  if (places > kMaxRatePlaces) {
    throw util::ValueError("Invalid rate " + rate.to_string() + ". Vorare meters can only store up to 5 decimal places.");
  }
  return rate;
}

// Accepts every decimal unchanged.
util::Decimal valid_decimal(const util::Decimal& value) { return value; }

std::int64_t cli_valid_event_log_idx(const std::optional<std::string>& idx) {
  if (!idx) throw util::ArgumentTypeError("event log idx cannot be None");
  auto digits = parse_whole_number(*idx);
  if (!digits) throw util::ArgumentTypeError("Invalid log_idx " + *idx + ". Should be an int between 0-9.");
  std::int64_t number = 0;
  // The canonical digits can exceed std::int64_t. from_chars then reports an error, and the index
  // is reported out of range using those digits, e.g. "0099999999999999999999" reports
  // "99999999999999999999".
  auto [end, error] = std::from_chars(digits->data(), digits->data() + digits->size(), number);
  if (error != std::errc{}) throw util::ArgumentTypeError(index_out_of_range(*digits));
  try {
    return valid_event_log_idx(number);
  } catch (const util::ValueError& error) {
    // Turns the typed check's failure into the parser's error type and keeps its text.
    throw util::ArgumentTypeError(error.what());
  }
}

util::Decimal cli_valid_decimal(const std::optional<std::string>& rate) {
  if (!rate) throw util::ArgumentTypeError("rate cannot be None");
  // Only finite numbers parse: NaN and Infinity are refused like any other
  // text that is not a number, so a meter never receives them.
  auto number = util::Decimal::parse(*rate);
  if (!number) throw util::ArgumentTypeError("Invalid rate " + *rate + ". Should be a floating point number.");
  return *number;
}

util::Decimal cli_valid_rate(const std::optional<std::string>& rate) {
  util::Decimal number = cli_valid_decimal(rate);
  try {
    return valid_rate(number);
  } catch (const util::ValueError& error) {
    throw util::ArgumentTypeError(error.what());
  }
}

bool cli_valid_switch(std::string_view bool_str) {
  std::string lowered(bool_str);
  // Each byte goes through unsigned char so that bytes above 127 never reach std::tolower as
  // negative values; the match ignores case, so "ON" and "Off" are both accepted.
  for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lowered == "on") return true;
  if (lowered == "off") return false;
  throw util::ArgumentTypeError("Invalid flag string '" + std::string(bool_str) + "'. Should be 'on' or 'off'.");
}

}  // namespace quarn_vorare::mediator
