// Exact decimal numbers that keep the exponent as written (0.50000 stays
// 0.50000), for prices and amounts. No Debian library keeps the written
// exponent and gives the to-scientific-string form, so this one is ours.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_vorare::util {

// A sign, a coefficient of decimal digits and a whole-number exponent: the
// value is coefficient * 10^exponent. Only finite values exist; NaN and
// Infinity are refused when parsing.
class Decimal {
 public:
  Decimal() = default;  // 0
  explicit Decimal(std::int64_t value);

  // Parses a numeric string: optional sign, digits with an optional point
  // (at least one digit), optional exponent part (E or e, optional sign,
  // digits). White space around it is ignored. Returns nothing for anything
  // else, including NaN and Infinity forms.
  static std::optional<Decimal> parse(std::string_view text);

  bool negative() const { return negative_; }
  // Coefficient digits without leading zeros ("0" for zero).
  const std::string& coefficient() const { return digits_; }
  std::int64_t exponent() const { return exponent_; }
  bool is_zero() const { return digits_ == "0"; }

  // The to-scientific-string form: 1.50000, 1E+2, 1E-7, -0.5, 0E+6.
  std::string to_string() const;

  // Numeric comparison by exact value: 1 == 1.000 (exponents are ignored).
  std::strong_ordering operator<=>(const Decimal& other) const;
  bool operator==(const Decimal& other) const { return (*this <=> other) == 0; }

  // True when the representation is the same too (same digits and exponent).
  bool same_representation(const Decimal& other) const;

 private:
  bool negative_ = false;
  std::string digits_ = "0";
  std::int64_t exponent_ = 0;
};

}  // namespace quarn_vorare::util
