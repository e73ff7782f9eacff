/*
 * Writes TOLVAR CSV files and reads them back leniently. The two convert entry points turn profile
 * maps or readings into TOLVARCSVRecord rows and pass them to write. write checks the serial and
 * marker as UTF-8, creates the output folder, names the file by serial, element and day, and
 * formats the header and every data line into one string that it writes at once. The readers load
 * text into a stream; the file reader also checks it as UTF-8 and turns its line ends into LF.
 * _read_internal then skips the header and keeps each line that parse_row can turn into a record,
 * silently dropping the others.
 */
#include "quarn_vorare/tolvar/tolvar_csv.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "quarn_vorare/tolvar/tolvar_filename.hpp"
#include "quarn_vorare/util/errors.hpp"
#include "quarn_vorare/util/files.hpp"
#include "quarn_vorare/util/utf8.hpp"

namespace quarn_vorare::tolvar {

namespace {

namespace fs = std::filesystem;

// Every line the writer produces, header included, ends with CR LF, which the file reader turns
// back into LF.
constexpr std::string_view kLineEnd = "\r\n";
// A value field equal to this text, like NA_VALUE, drops the whole row on read; the check is on
// the raw field, so " -1" with a space does not match.
constexpr std::string_view kSkipValue = "-1";
constexpr std::string_view kBlanks = " \t\n\r\v\f\x1c\x1d\x1e\x1f";

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Raises the OS error for errno and the path when fopen gives no stream, so callers never get a
// null File.
File open_file(const std::string& path, const char* mode) {
  File file(std::fopen(path.c_str(), mode));
  if (!file) util::raise_os_error(errno, path);
  return file;
}

// Doubles each quote inside the field, so a"b becomes "a""b" with its outer quotes.
std::string csv_quoted(std::string_view field) {
  std::string out = "\"";
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

// Example: serial 123 with marker A gives "created_at","123-A","123-A_rev" and CR LF; with no
// marker or an empty one, the columns are "123" and "123_rev".
std::string header_line(std::string_view serial, std::optional<std::string_view> element_marker) {
  std::string column(serial);
  if (element_marker && !element_marker->empty()) column += fmt::format("-{}", *element_marker);
  return fmt::format("{},{},{}{}", csv_quoted("created_at"), csv_quoted(column), csv_quoted(column + "_rev"), kLineEnd);
}

// An absent value leaves its field empty rather than NA; truncated_text throws for NaN or infinite
// values.
std::string data_line(const TOLVARCSVRecord& record) {
  std::string line = record.timestamp.strftime(TOLVARCSVRecord::TIMESTAMP_FORMAT);
  line += ',';
  if (record.import_value) line += truncated_text(*record.import_value);
  line += ',';
  if (record.export_value) line += truncated_text(*record.export_value);
  line += kLineEnd;
  return line;
}

// The marker compared without regard to case; any other marker names no
// element in the file name (it still heads the columns as given).
std::optional<ElementMarker> element_of(std::optional<std::string_view> marker) {
  // Only a one-character marker can name an element: "a" and "A" both give A, while "AB", "c" or
  // "" give none.
  if (!marker || marker->size() != 1) return std::nullopt;
  switch ((*marker)[0]) {
    case 'A':
    case 'a':
      return ElementMarker::A;
    case 'B':
    case 'b':
      return ElementMarker::B;
    default:
      return std::nullopt;
  }
}

void create_folder(const std::string& path) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error) util::raise_os_error(error.value(), path);
}

util::DateTime timestamp_of(const util::Value& value) {
  if (value.is_text()) return util::DateTime::parse_iso(value.as_text());
  if (value.is_datetime()) return value.as_datetime();
  throw util::TypeError(fmt::format("timestamp must be a date-time or ISO-8601 text, not {}", value.text()));
}

// Rows of one profile record: element A or B alone for their marker;
// otherwise A, then B when it differs from A.
void add_profile_rows(const util::ValueMap& record, std::optional<std::string_view> marker,
                      std::vector<TOLVARCSVRecord>& rows) {
  const util::DateTime timestamp = timestamp_of(record.at("timestamp"));
  const util::Value& import_a = record.get("import_a");
  const util::Value& import_b = record.get("import_b");
  const util::Value& export_value = record.get("export");
  const auto add = [&](std::optional<double> import_value) {
    rows.emplace_back(timestamp, import_value, optional_real(export_value, "export_value"));
  };
  // The marker must be exactly "A" or "B" to choose one element; any other marker, or none, takes
  // the path below.
  if (marker == "A" || marker == "B") {
    const auto chosen = optional_real(marker == "A" ? import_a : import_b, "import_value");
    if (chosen) add(chosen);
    return;
  }
  const auto a = optional_real(import_a, "import_value");
  if (a) add(a);
  const auto b = optional_real(import_b, "import_value");
  // The optionals are compared: A 5 and B 5 give one row, A 5 and B 7 give two rows with one
  // timestamp, and B alone still gives its row.
  if (b && b != a) add(b);
}

std::string_view strip(std::string_view text, std::string_view characters) {
  const auto first = text.find_first_not_of(characters);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(characters) - first + 1);
}

std::optional<double> parse_real(std::string_view text) {
  text = strip(text, kBlanks);
  // from_chars takes no leading plus, so one is dropped here: "+12" parses as 12, while "+-12"
  // keeps its plus and fails.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Partial parses are refused: "12abc" and an empty field both give no value.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<util::DateTime> parse_timestamp(std::string_view text) {
  try {
    auto timestamp = util::DateTime::strptime(text, TOLVARCSVRecord::TIMESTAMP_FORMAT);
    // strptime throws ValueError on text that does not match the format, and a time without a UTC
    // offset is refused as well.
    if (!timestamp.has_offset()) return std::nullopt;
    return timestamp;
  } catch (const util::ValueError&) {
    return std::nullopt;
  }
}

// One data line to a record, or none when the line is not usable.
std::optional<TOLVARCSVRecord> parse_row(std::string_view line) {
  // Trimming also removes a CR left before the LF, so CR LF text given to read still parses.
  line = strip(line, kBlanks);
  if (line.empty()) return std::nullopt;
  // Split at every comma, quoted or not; fields after the third are ignored.
  std::string_view parts[3];
  for (std::size_t i = 0; i < 3; ++i) {
    const auto comma = line.find(',');
    // The timestamp and import fields need a comma after them, and the export field runs to the
    // next comma or the line end: "t,1" is dropped, while "t,1,2,x" keeps t, 1 and 2.
    if (comma == std::string_view::npos && i < 2) return std::nullopt;
    parts[i] = line.substr(0, comma);
    line = comma == std::string_view::npos ? std::string_view() : line.substr(comma + 1);
  }
  const auto& [timestamp_text, import_text, export_text] = parts;
  for (std::string_view skip : {TOLVARCSVRecord::NA_VALUE, kSkipValue}) {
    if (import_text == skip || export_text == skip) return std::nullopt;
  }
  const auto timestamp = parse_timestamp(strip(timestamp_text, "\""));
  const auto import_value = parse_real(import_text);
  const auto export_value = parse_real(export_text);
  if (!timestamp || !import_value || !export_value) return std::nullopt;
  // Both values are the file's numbers divided by 1000, so a field of 1500 is read as 1.5.
  return TOLVARCSVRecord(*timestamp, *import_value / 1000.0, *export_value / 1000.0);
}

// Universal newlines, in place: CR LF and a lone CR become LF.
void to_lf_line_ends(std::string& text) {
  // out never passes in, so each byte is read before it is overwritten: "a\r\nb\rc" becomes
  // "a\nb\nc".
  std::size_t out = 0;
  for (std::size_t in = 0; in < text.size(); ++in) {
    if (text[in] == '\r') {
      if (in + 1 < text.size() && text[in + 1] == '\n') ++in;
      text[out++] = '\n';
      continue;
    }
    text[out++] = text[in];
  }
  text.resize(out);
}

std::string read_bytes(const std::string& path) {
  File file = open_file(path, "rb");
  std::string bytes;
  std::error_code no_size;
  const auto size = fs::file_size(path, no_size);
  if (!no_size) bytes.reserve(static_cast<std::size_t>(size));
  char buffer[1 << 16];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) bytes.append(buffer, got);
  // fread gives zero both at end of file and on error; ferror tells the two apart.
  if (std::ferror(file.get())) util::raise_os_error(errno, path);
  return bytes;
}

}  // namespace

void TOLVARCSV::write(std::string_view serial, std::string_view output_file_path,
                      const std::vector<TOLVARCSVRecord>& records, std::optional<std::string_view> element_marker) {
  // The reader takes the file as UTF-8 text: bytes that are not would make
  // it refuse every row.
  util::check_utf8(serial);
  if (element_marker) util::check_utf8(*element_marker);
  const std::string folder(output_file_path);
  create_folder(folder);
  // An empty record list still gives a header-only file named for today's local date; otherwise
  // the first record's date names the file, whatever days later records fall on.
  const util::Date day = records.empty() ? util::Date::today_local() : records.front().timestamp.date();
  // TOLVARFilename throws ValueError for a serial with "/", ".." or NUL before anything is
  // written.
  const std::string name = TOLVARFilename(std::string(serial), day, element_of(element_marker)).filename();
  const std::string path = (fs::path(folder) / name).string();

  // Written in one go once formatted; a row that cannot be formatted still
  // leaves the file holding the header and the rows before it.
  std::string text = header_line(serial, element_marker);
  try {
    for (const auto& record : records) text += data_line(record);
  } catch (...) {
    // The partial text is written, and then the original exception is rethrown unchanged.
    util::write_file(path, text);
    throw;
  }
  util::write_file(path, text);
}

void TOLVARCSV::write_from_profile_records(std::string_view serial, std::string_view output_dir,
                                           const std::vector<util::ValueMap>& profile_records, util::Date /*date*/,
                                           std::optional<std::string_view> element_marker) {
  std::vector<TOLVARCSVRecord> rows;
  for (const auto& record : profile_records) add_profile_rows(record, element_marker, rows);
  write(serial, output_dir, rows, element_marker);
}

void TOLVARCSV::write_from_tolvar_readings(std::string_view serial, std::string_view output_dir,
                                           const std::vector<TOLVARReading>& readings,
                                           std::optional<std::string_view> element_marker) {
  std::vector<TOLVARCSVRecord> rows;
  rows.reserve(readings.size());
  // Readings always carry both values, so no row written from them has an empty field.
  for (const auto& reading : readings) rows.emplace_back(reading.timestamp, reading.imp, reading.exp);
  write(serial, output_dir, rows, element_marker);
}

std::vector<TOLVARCSVRecord> TOLVARCSV::read(std::string_view csv_string) {
  // Only LF splits lines here, so a lone CR stays inside its line.
  std::istringstream stream{std::string(csv_string)};
  return _read_internal(stream);
}

std::vector<TOLVARCSVRecord> TOLVARCSV::read_from_file(std::string_view file_path) {
  std::string text = read_bytes(std::string(file_path));
  util::check_utf8(text);
  to_lf_line_ends(text);
  std::istringstream stream{std::move(text)};
  return _read_internal(stream);
}

std::vector<TOLVARCSVRecord> TOLVARCSV::_read_internal(std::istream& file_obj) {
  std::vector<TOLVARCSVRecord> records;
  std::string line;
  // An empty input gives no records; the first line is consumed unread, so a file without a header
  // loses its first data row.
  if (!std::getline(file_obj, line)) return records;  // the header, never examined
  while (std::getline(file_obj, line)) {
    if (auto record = parse_row(line)) records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace quarn_vorare::tolvar
