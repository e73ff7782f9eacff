// One data row of the TOLVAR import/export CSV format, as the TOLVAR CSV
// writer takes rows and the reader gives them back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quarn_vorare/util/datetime.hpp"

namespace quarn_vorare::util {
class Value;
}

namespace quarn_vorare::tolvar {

// Represents a single record in the TOLVAR CSV format
class TOLVARCSVRecord {
 public:
  static constexpr std::string_view NA_VALUE = "NA";
  static constexpr std::string_view TIMESTAMP_FORMAT = "%Y-%m-%d %H:%M:%S%z";

  TOLVARCSVRecord(util::DateTime timestamp, std::optional<double> import_value, std::optional<double> export_value)
      : timestamp(std::move(timestamp)), import_value(import_value), export_value(export_value) {}

  // Convert the record to a CSV line format
  std::string to_csv_line() const;

  // String representation of the record
  std::string text() const;

  util::DateTime timestamp;
  std::optional<double> import_value;
  std::optional<double> export_value;
};

// A real truncated toward zero, in decimal digits with "-" when negative
// (never "-0"), exact however large. Fails with ValueError for NaN and
// OverflowError for an infinite value.
std::string truncated_text(double value);

// An import or export value from a dynamic value, as profile records carry
// them: null stays absent, integers and decimals become the equal real, and
// anything else fails with TypeError naming `argument`.
std::optional<double> optional_real(const util::Value& value, std::string_view argument);

}  // namespace quarn_vorare::tolvar
