// TOLVAR (Quarnwell Meter Import/Export) CSV files: the writer, which puts
// one meter's profile rows into one file per write, and the lenient reader,
// which gives back the usable rows of such a file.
#pragma once

#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_vorare/tolvar/tolvar_csv_record.hpp"
#include "quarn_vorare/tolvar/tolvar_reading.hpp"
#include "quarn_vorare/util/datetime.hpp"
#include "quarn_vorare/util/value.hpp"

namespace quarn_vorare::tolvar {

class TOLVARCSV {
 public:
  TOLVARCSV() = delete;

  // Write records to a CSV file in TOLVAR format.
  // `output_file_path` is the output folder; the file in it is named by the
  // serial, the element and the day of the first record.
  static void write(std::string_view serial, std::string_view output_file_path,
                    const std::vector<TOLVARCSVRecord>& records,
                    std::optional<std::string_view> element_marker = std::nullopt);

  // Convert profile log records to TOLVARCSV format and write to file.
  // Each record is a map with "timestamp" (a date-time or ISO-8601 text) and
  // optionally "import_a", "import_b" and "export". `date` is not used.
  static void write_from_profile_records(std::string_view serial, std::string_view output_dir,
                                         const std::vector<util::ValueMap>& profile_records, util::Date date,
                                         std::optional<std::string_view> element_marker = std::nullopt);

  // Write TOLVARReading objects to a CSV file in TOLVAR format.
  static void write_from_tolvar_readings(std::string_view serial, std::string_view output_dir,
                                         const std::vector<TOLVARReading>& readings,
                                         std::optional<std::string_view> element_marker = std::nullopt);

  // Read records from a CSV string in TOLVAR format.
  // Only LF ends a line here.
  static std::vector<TOLVARCSVRecord> read(std::string_view csv_string);

  // Read records from a CSV file in TOLVAR format.
  // LF, CR LF and CR each end a line; bytes that are not UTF-8 fail with
  // ValueError.
  static std::vector<TOLVARCSVRecord> read_from_file(std::string_view file_path);

  // Internal method to read records from a file-like object.
  // Lines are split at LF; the first line is the header and is skipped.
  static std::vector<TOLVARCSVRecord> _read_internal(std::istream& file_obj);
};

}  // namespace quarn_vorare::tolvar
