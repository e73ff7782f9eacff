/*
 * Turns import and export values into the text of TOLVAR rows and of debug strings. truncated_text
 * gives the integer text that the CSV writer uses, and optional_real converts dynamic profile
 * values. to_csv_line and text format a whole record, writing NA or None for absent values.
 */
#include "quarn_vorare/tolvar/tolvar_csv_record.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "quarn_vorare/util/errors.hpp"
#include "quarn_vorare/util/value.hpp"

namespace quarn_vorare::tolvar {

namespace {

std::string value_text(const std::optional<double>& value) {
  return value ? util::real_text(*value) : "None";
}

std::string csv_value(const std::optional<double>& value) {
  return value ? truncated_text(*value) : std::string(TOLVARCSVRecord::NA_VALUE);
}

}  // namespace

std::string truncated_text(double value) {
  if (std::isnan(value)) throw util::ValueError("cannot convert float NaN to integer");
  if (std::isinf(value)) throw util::OverflowError("cannot convert float infinity to integer");
  // Adding 0.0 turns the -0.0 that small negative values truncate to into 0.
  const double whole = std::trunc(value) + 0.0;
  // 400 bytes hold the widest double written without decimals: about 309 digits plus a sign.
  char buffer[400];
  // Meter totals fit a 64-bit integer; anything beyond is still written
  // exactly, digit for digit, rather than wrapped by a cast.
  if (std::fabs(whole) < 9.2e18) {
    // Below 9.2e18 the value is within int64 range, so the cast is exact: 12.9 gives "12", -12.9
    // gives "-12" and -0.7 gives "0".
    auto end = std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::int64_t>(whole)).ptr;
    return std::string(buffer, end);
  }
  // whole is already integral, so %.0f prints its exact digits without rounding.
  const int length = std::snprintf(buffer, sizeof buffer, "%.0f", whole);
  return std::string(buffer, static_cast<std::size_t>(length));
}

std::optional<double> optional_real(const util::Value& value, std::string_view argument) {
  switch (value.kind()) {
    case util::Value::Kind::Null:
      return std::nullopt;
    case util::Value::Kind::Integer:
    case util::Value::Kind::Real:
      return value.as_real();
    case util::Value::Kind::Decimal:
      // A decimal becomes the double nearest its text.
      return std::strtod(value.as_decimal().to_string().c_str(), nullptr);
    default:
      throw util::TypeError(
          fmt::format("argument \"{}\" ({}) is not a number or None", argument, value.text()));
  }
}

std::string TOLVARCSVRecord::to_csv_line() const {
  // Unlike the writer's lines, this one has no line end.
  std::string line = timestamp.strftime(TIMESTAMP_FORMAT);
  line += ',' + csv_value(import_value);
  line += ',' + csv_value(export_value);
  return line;
}

std::string TOLVARCSVRecord::text() const {
  return fmt::format("timestamp={}, import_value={}, export_value={}", timestamp.text(), value_text(import_value),
                     value_text(export_value));
}

}  // namespace quarn_vorare::tolvar
