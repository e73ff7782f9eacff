/*
 * Checks how TOLVARCSV reads data back. read takes the whole text and always treats its first line
 * as the header. It tries to parse each later line into a TOLVARCSVRecord and drops any line that
 * does not parse. read_from_file does the same for a file, which must decode as UTF-8. Read values
 * are the file's numbers divided by 1000, so 1250 reads as 1.25, and records are compared through
 * their text() form.
 */
#include <gtest/gtest.h>

#include "quarn_vorare/tolvar/tolvar_csv.hpp"
#include "quarn_vorare/util/errors.hpp"
#include "support/support.hpp"

namespace quarn_vorare::tolvar {
namespace {

using util::DateTime;

// Put before each case's line so that line is the second one and is read as data.
constexpr const char* kHeader = "\"created_at\",\"VRM0123456789\",\"VRM0123456789_rev\"\r\n";

std::vector<std::string> texts(const std::vector<TOLVARCSVRecord>& records) {
  std::vector<std::string> out;
  for (const auto& record : records) out.push_back(record.text());
  return out;
}

TEST(TOLVARCSVReader, EachDataLineIsReadOrSkipped) {
  struct Case {
    const char* line;
    const char* expected;  // the record's text form; nullptr when the line is skipped
  };
  // Offsets +0000, +0100, +01:00, Z and -0500 are all accepted and shown as ±HH:MM. A line is
  // skipped for NA in either column, or for exactly -1 in either column, while -1.0, -5 and -1000
  // are kept. Also skipped: a quoted value, a missing or empty value, a T between date and time,
  // or a timestamp without an offset. Spaces, tabs and a leading + around a value are allowed, and
  // columns after the third are ignored.
  const Case cases[] = {
      {"2024-03-01 00:30:00+0000,1250,300",
       "timestamp=2024-03-01 00:30:00+00:00, import_value=1.25, export_value=0.3"},
      {"2024-03-01 00:30:00+0100,1,2", "timestamp=2024-03-01 00:30:00+01:00, import_value=0.001, export_value=0.002"},
      {"2024-03-01 00:30:00+01:00,1,2", "timestamp=2024-03-01 00:30:00+01:00, import_value=0.001, export_value=0.002"},
      {"2024-03-01 00:30:00Z,1,2", "timestamp=2024-03-01 00:30:00+00:00, import_value=0.001, export_value=0.002"},
      {"2024-03-01 00:30:00-0500,1,2", "timestamp=2024-03-01 00:30:00-05:00, import_value=0.001, export_value=0.002"},
      {"2024-03-01 00:30:00+0000,NA,300", nullptr},
      {"2024-03-01 00:30:00+0000,300,NA", nullptr},
      {"2024-03-01 00:30:00+0000,-1,300", nullptr},
      {"2024-03-01 00:30:00+0000,300,-1", nullptr},
      {"2024-03-01 00:30:00+0000,-1.0,-5", "timestamp=2024-03-01 00:30:00+00:00, import_value=-0.001, export_value=-0.005"},
      {"2024-03-01 00:30:00+0000,-1000,1.5e3",
       "timestamp=2024-03-01 00:30:00+00:00, import_value=-1.0, export_value=1.5"},
      {"2024-03-01 00:30:00+0000, 250 ,\t+4", "timestamp=2024-03-01 00:30:00+00:00, import_value=0.25, export_value=0.004"},
      {"2024-03-01 00:30:00+0000, NA,1", nullptr},
      {"2024-03-01 00:30:00+0000,\"NA\",1", nullptr},
      {"\"2024-03-01 00:30:00+0000\",1,2", "timestamp=2024-03-01 00:30:00+00:00, import_value=0.001, export_value=0.002"},
      {"2024-03-01 00:30:00+0000,\"1\",2", nullptr},
      {"2024-03-01 00:30:00+0000,1,2,3,x", "timestamp=2024-03-01 00:30:00+00:00, import_value=0.001, export_value=0.002"},
      {"2024-03-01 00:30:00+0000,1", nullptr},
      {"2024-03-01 00:30:00+0000,1,", nullptr},
      {"2024-03-01 00:30:00+0000,,2", nullptr},
      {"2024-03-01T00:30:00+0000,1,2", nullptr},
      {"2024-03-01 00:30:00,1,2", nullptr},
      {"created_at,VRM,VRM_rev", nullptr},
      {"   \t", nullptr},
      {"", nullptr},
  };
  // Each line is read on its own, so expected holds at most one record.
  for (const auto& c : cases) {
    const auto records = TOLVARCSV::read(std::string(kHeader) + c.line + "\r\n");
    const auto expected = c.expected ? std::vector<std::string>{c.expected} : std::vector<std::string>{};
    EXPECT_EQ(texts(records), expected) << c.line;
  }
}

// A lone data row is taken as the header and gives nothing; a second copy of it then gives one
// record.
TEST(TOLVARCSVReader, FirstLineIsAlwaysTakenForTheHeader) {
  const std::string row = "2024-03-01 00:30:00+0000,1250,300\n";
  EXPECT_TRUE(TOLVARCSV::read("").empty());
  EXPECT_TRUE(TOLVARCSV::read(kHeader).empty());
  EXPECT_TRUE(TOLVARCSV::read(row).empty());
  EXPECT_EQ(TOLVARCSV::read(row + row).size(), 1u);
  // A blank first line stands in for the header; the real header is then a
  // row that does not parse.
  EXPECT_EQ(TOLVARCSV::read("\n" + std::string(kHeader) + row).size(), 1u);
}

// read sees no line break in this text, so all of it is the header and no record comes back.
// read_from_file also ends lines at a lone CR, giving two records: 1250 as 1.25 and 2 as 0.002.
TEST(TOLVARCSVReader, LoneCrEndsLinesOnlyWhenReadFromAFile) {
  const std::string content = std::string("h1,h2,h3\r") + "2024-03-01 00:30:00+0000,1250,300\r" +
                              "2024-03-01 01:00:00+0000,2,3\r";
  EXPECT_TRUE(TOLVARCSV::read(content).empty());
  const qv_test::TempDir dir;
  const auto path = dir.write("cr.csv", content);
  EXPECT_EQ(texts(TOLVARCSV::read_from_file(path.string())),
            (std::vector<std::string>{"timestamp=2024-03-01 00:30:00+00:00, import_value=1.25, export_value=0.3",
                                      "timestamp=2024-03-01 01:00:00+00:00, import_value=0.002, export_value=0.003"}));
}

TEST(TOLVARCSVReader, FileThatCannotBeDecodedOrOpenedFails) {
  const qv_test::TempDir dir;
  // The valid row before the undecodable bytes is not returned: the whole file fails.
  const auto bad = dir.write("bad.csv", std::string(kHeader) + "2024-03-01 00:30:00+0000,1250,300\r\n\xff\xfe,1,2\r\n");
  EXPECT_THROW(TOLVARCSV::read_from_file(bad.string()), util::ValueError);
  EXPECT_THROW(TOLVARCSV::read_from_file((dir.path() / "missing.csv").string()), util::FileNotFoundError);
  // A folder path fails with OSError, not FileNotFoundError.
  EXPECT_THROW(TOLVARCSV::read_from_file(dir.path().string()), util::OSError);
}

// Round trip through write. The row with no import value and the row with no offset are written,
// but the reader skips them. 1250.6 is truncated to 1250 and reads as 1.25, and -2.7 becomes -2
// and reads as -0.002. The file is named by the first row's day.
TEST(TOLVARCSVReader, WrittenFileReadsBackScaledWithoutUnusableRows) {
  const qv_test::TempDir dir;
  const auto at = [](const char* iso) { return DateTime::parse_iso(iso); };
  TOLVARCSV::write("VRM0123456789", dir.path().string(),
                   {{at("2024-03-01T00:30:00+00:00"), 1250.6, 300},
                    {at("2024-03-01T01:00:00+00:00"), std::nullopt, 300},
                    {at("2024-03-01T01:30:00"), 5, 5},
                    {at("2024-03-01T02:00:00+01:00"), -2.7, 0}});
  EXPECT_EQ(texts(TOLVARCSV::read_from_file((dir.path() / "VRM0123456789-20240301.csv").string())),
            (std::vector<std::string>{"timestamp=2024-03-01 00:30:00+00:00, import_value=1.25, export_value=0.3",
                                      "timestamp=2024-03-01 02:00:00+01:00, import_value=-0.002, export_value=0.0"}));
}

}  // namespace
}  // namespace quarn_vorare::tolvar
