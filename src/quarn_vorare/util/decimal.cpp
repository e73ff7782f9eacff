/*
 * Parses decimals into a coefficient string without leading zeros and an exponent lowered by the
 * number of fraction digits, so the written exponent survives. to_string renders that pair in the
 * to-scientific-string form. It picks plain or exponent notation from the adjusted exponent, which
 * is the exponent plus the digit count minus one. Comparison orders by zero and sign, then by
 * adjusted exponent, then by the coefficients padded to equal length. Values that differ only in
 * trailing zeros therefore compare equal while keeping distinct representations.
 */
#include "quarn_vorare/util/decimal.hpp"

#include "quarn_vorare/util/text.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace quarn_vorare::util {
namespace {

// Exponents beyond this, as written or as the text form would write them, are
// refused: they can only come from hostile or mistyped input, and keep the
// adjusted exponent arithmetic far from overflow.
constexpr std::int64_t kExponentLimit = 999'999'999;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Consumes the leading run of ASCII digits from text and returns it; the result is empty when text
// does not start with a digit.
std::string_view take_digits(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && is_digit(text[n])) ++n;
  std::string_view digits = text.substr(0, n);
  text.remove_prefix(n);
  return digits;
}

// Gives the exponent of the leading digit: coefficient 123 with exponent -2 (1.23) has adjusted
// exponent 0, and coefficient 5 with exponent -3 (0.005) has -3.
std::int64_t adjusted(const Decimal& d) {
  return d.exponent() + static_cast<std::int64_t>(d.coefficient().size()) - 1;
}

// Compares magnitudes of two non-zero decimals.
std::strong_ordering compare_magnitude(const Decimal& a, const Decimal& b) {
  if (auto order = adjusted(a) <=> adjusted(b); order != 0) return order;
  // With equal adjusted exponents the leading digits line up, so padding on the right with zeros
  // turns a string compare into a numeric one: 1.5 ("15") against 1.50 ("150") compares "150" with
  // "150" and finds them equal.
  std::string x = a.coefficient(), y = b.coefficient();
  std::size_t width = std::max(x.size(), y.size());
  x.resize(width, '0');
  y.resize(width, '0');
  return x.compare(y) <=> 0;
}

}  // namespace

Decimal::Decimal(std::int64_t value) {
  negative_ = value < 0;
  // Built from the unsigned magnitude so the most negative value is safe.
  std::uint64_t magnitude = negative_ ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  digits_ = std::to_string(magnitude);
}

std::optional<Decimal> Decimal::parse(std::string_view text) {
  std::string_view rest = strip_blanks(text);
  Decimal result;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    result.negative_ = rest.front() == '-';
    rest.remove_prefix(1);
  }
  std::string_view whole = take_digits(rest);
  std::string_view fraction;
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    fraction = take_digits(rest);
  }
  // A point needs digits on at least one side: "5." and ".5" pass, while "." and "" fail.
  if (whole.empty() && fraction.empty()) return std::nullopt;

  std::int64_t exponent = 0;
  if (!rest.empty() && (rest.front() == 'e' || rest.front() == 'E')) {
    rest.remove_prefix(1);
    bool exponent_negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
      exponent_negative = rest.front() == '-';
      rest.remove_prefix(1);
    }
    std::string_view digits = take_digits(rest);
    if (digits.empty()) return std::nullopt;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
    // from_chars fails on an exponent too large for int64, and anything above the limit is refused
    // as well.
    if (error != std::errc{} || exponent > kExponentLimit) return std::nullopt;
    if (exponent_negative) exponent = -exponent;
  }
  if (!rest.empty()) return std::nullopt;

  std::string digits = std::string(whole) + std::string(fraction);
  // Strips leading zeros but keeps at least one digit, so "000" becomes "0" and "0.0" gives
  // coefficient "0" with exponent -1.
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
  result.digits_ = digits;
  // Each fraction digit lowers the exponent by one, so "1.50E+3" gives coefficient 150 and
  // exponent 1.
  result.exponent_ = exponent - static_cast<std::int64_t>(fraction.size());
  // The text form writes the adjusted exponent; within the limit, every
  // accepted number reads back from its own text.
  const std::int64_t adjusted_exponent = adjusted(result);
  if (adjusted_exponent > kExponentLimit || adjusted_exponent < -kExponentLimit) return std::nullopt;
  return result;
}

std::string Decimal::to_string() const {
  std::string text = negative_ ? "-" : "";
  const std::int64_t adjusted_exponent = adjusted(*this);
  const auto count = static_cast<std::int64_t>(digits_.size());
  // Plain notation is used when the exponent is not positive and the adjusted exponent is at least
  // -6. Coefficient 15 with exponent -1 gives "1.5", while coefficient 1 with exponent -7 goes to
  // exponent form as "1E-7".
  if (exponent_ <= 0 && adjusted_exponent >= -6) {
    if (exponent_ == 0) return text + digits_;
    const std::int64_t point = count + exponent_;  // digits before the point
    if (point > 0) return text + digits_.substr(0, point) + "." + digits_.substr(point);
    // Zeros follow the point when no digit comes before it: coefficient 5 with exponent -3 gives
    // point -2, hence "0.005".
    return text + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits_;
  }
  // Exponent form puts one digit before the point: coefficient 1 with exponent 2 gives "1E+2", and
  // coefficient 150 with exponent 1 gives "1.50E+3".
  text += digits_.front();
  if (count > 1) text += "." + digits_.substr(1);
  text += adjusted_exponent < 0 ? "E-" : "E+";
  text += std::to_string(adjusted_exponent < 0 ? -adjusted_exponent : adjusted_exponent);
  return text;
}

std::strong_ordering Decimal::operator<=>(const Decimal& other) const {
  // Zeros compare equal whatever their sign or exponent, and different signs decide the order
  // before any magnitudes are compared.
  if (is_zero() && other.is_zero()) return std::strong_ordering::equal;
  if (is_zero()) return other.negative_ ? std::strong_ordering::greater : std::strong_ordering::less;
  if (other.is_zero()) return negative_ ? std::strong_ordering::less : std::strong_ordering::greater;
  if (negative_ != other.negative_) return negative_ ? std::strong_ordering::less : std::strong_ordering::greater;
  auto magnitude = compare_magnitude(*this, other);
  // Among negatives the larger magnitude is the smaller value, so the order is reversed.
  return negative_ ? 0 <=> magnitude : magnitude;
}

bool Decimal::same_representation(const Decimal& other) const {
  return negative_ == other.negative_ && digits_ == other.digits_ && exponent_ == other.exponent_;
}

}  // namespace quarn_vorare::util
