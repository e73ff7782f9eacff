/*
 * Tests the three ways TOLVARCSV writes a meter's CSV file: write takes records,
 * write_from_profile_records takes dynamic maps and write_from_tolvar_readings takes readings.
 * Each creates the folder with its parents and writes one file named by the serial, an optional -A
 * or -B, and the first row's day as YYYYMMDD. The file holds a quoted header and one CRLF-ended
 * row per record, with values truncated to whole numbers and absent ones left empty. The tests pin
 * naming and header rules, in-place rewrites that keep permission bits and pipes, what a failure
 * leaves behind, and input refused before any folder is made.
 */
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarn_vorare/tolvar/tolvar_csv.hpp"
#include "quarn_vorare/util/errors.hpp"
#include "support/support.hpp"

namespace quarn_vorare::tolvar {
namespace {

namespace fs = std::filesystem;
using util::DateTime;
using util::Value;
using util::ValueMap;

constexpr const char* kSerial = "VRM0123456789";

DateTime at(const char* iso) { return DateTime::parse_iso(iso); }

// Sorted so comparisons do not depend on directory order.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets a fresh temporary folder. out() names a subfolder that only the writer creates,
// so a test can tell whether a write got that far.
class TOLVARCSVWriter : public testing::Test {
 protected:
  std::string out() const { return (dir.path() / "out").string(); }
  std::string file(const std::string& name) const { return qv_test::read_file(dir.path() / "out" / name); }

  qv_test::TempDir dir;
};

// Absent values become empty fields, not the NA that to_csv_line gives. -0.5 truncates to 0 and
// -2.7 to -2, 1e20 is written in full, and the timestamp without an offset gets none.
TEST_F(TOLVARCSVWriter, WritesQuotedHeaderAndTruncatedRowsWithCrLf) {
  TOLVARCSV::write(kSerial, out(),
                   {
                       {at("2024-03-01T00:30:00+00:00"), 1250.6, std::nullopt},
                       {at("2024-03-01T01:00:00+00:00"), -0.5, -2.7},
                       {at("2024-03-01T01:30:00+00:00"), std::nullopt, 1e20},
                       {at("2024-03-01T02:00:00"), 7, 0},
                   });
  EXPECT_EQ(names_in(out()), std::vector<std::string>{"VRM0123456789-20240301.csv"});
  EXPECT_EQ(file("VRM0123456789-20240301.csv"),
            "\"created_at\",\"VRM0123456789\",\"VRM0123456789_rev\"\r\n"
            "2024-03-01 00:30:00+0000,1250,\r\n"
            "2024-03-01 01:00:00+0000,0,-2\r\n"
            "2024-03-01 01:30:00+0000,,100000000000000000000\r\n"
            "2024-03-01 02:00:00,7,0\r\n");
}

// Only A, B and lower-case a change the file name, and a names it -A; C and other markers leave
// the plain name. The header always uses the marker as given, with a double quote doubled inside
// the quoted field.
TEST_F(TOLVARCSVWriter, MarkerNamesTheElementCaselessButHeadsColumnsAsGiven) {
  struct Case {
    std::optional<std::string_view> marker;
    const char* file_name;
    const char* header;
  };
  const Case cases[] = {
      {std::nullopt, "VRM0123456789-20240301.csv", "\"created_at\",\"VRM0123456789\",\"VRM0123456789_rev\"\r\n"},
      {"", "VRM0123456789-20240301.csv", "\"created_at\",\"VRM0123456789\",\"VRM0123456789_rev\"\r\n"},
      {"A", "VRM0123456789-A-20240301.csv", "\"created_at\",\"VRM0123456789-A\",\"VRM0123456789-A_rev\"\r\n"},
      {"a", "VRM0123456789-A-20240301.csv", "\"created_at\",\"VRM0123456789-a\",\"VRM0123456789-a_rev\"\r\n"},
      {"B", "VRM0123456789-B-20240301.csv", "\"created_at\",\"VRM0123456789-B\",\"VRM0123456789-B_rev\"\r\n"},
      {"C", "VRM0123456789-20240301.csv", "\"created_at\",\"VRM0123456789-C\",\"VRM0123456789-C_rev\"\r\n"},
      {"x\"y", "VRM0123456789-20240301.csv",
       "\"created_at\",\"VRM0123456789-x\"\"y\",\"VRM0123456789-x\"\"y_rev\"\r\n"},
  };
  for (const auto& c : cases) {
    // A new folder per case, so names_in sees only this case's file.
    const qv_test::TempDir folder;
    TOLVARCSV::write(kSerial, folder.path().string(), {{at("2024-03-01T00:30:00+00:00"), 1, 2}}, c.marker);
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{c.file_name}) << c.file_name;
    EXPECT_EQ(qv_test::read_file(folder.path() / c.file_name), std::string(c.header) + "2024-03-01 00:30:00+0000,1,2\r\n");
  }
}

// The first row, at 00:30 +01:00, falls on the previous day in UTC, yet the file takes the day in
// the row's own offset. The second row, a day later, goes into the same file: one file per call.
TEST_F(TOLVARCSVWriter, FileIsNamedByTheFirstRowsDayInItsOwnOffset) {
  TOLVARCSV::write(kSerial, out(),
                   {{at("2024-03-01T00:30:00+01:00"), 1, 1}, {at("2024-03-02T00:30:00+00:00"), 2, 2}});
  EXPECT_EQ(names_in(out()), std::vector<std::string>{"VRM0123456789-20240301.csv"});
}

// With no rows there is no first day, so the name uses today's local date and the file holds the
// header alone.
TEST_F(TOLVARCSVWriter, EmptyListWritesHeaderAloneNamedWithTodaysLocalDate) {
  TOLVARCSV::write(kSerial, out(), {});
  const std::string name = "VRM0123456789-" + util::Date::today_local().stamp() + ".csv";
  EXPECT_EQ(file(name), "\"created_at\",\"VRM0123456789\",\"VRM0123456789_rev\"\r\n");
}

// The second write replaces the content rather than appending to it.
TEST_F(TOLVARCSVWriter, SecondWriteOfTheSameFileReplacesIt) {
  TOLVARCSV::write(kSerial, out(), {{at("2024-03-01T00:30:00+00:00"), 1, 1}, {at("2024-03-01T01:00:00+00:00"), 2, 2}});
  TOLVARCSV::write(kSerial, out(), {{at("2024-03-01T05:00:00+00:00"), 9, 9}});
  EXPECT_EQ(file("VRM0123456789-20240301.csv"),
            "\"created_at\",\"VRM0123456789\",\"VRM0123456789_rev\"\r\n2024-03-01 05:00:00+0000,9,9\r\n");
}

// Rows are written one by one. The NaN row throws, the row before it stays in the file, the row
// after it is never written, and no other file is left in the folder.
TEST_F(TOLVARCSVWriter, RowWithoutWholeNumberFormFailsAndKeepsEarlierRows) {
  EXPECT_THROW(TOLVARCSV::write(kSerial, out(),
                                {{at("2024-03-01T00:30:00+00:00"), 1, 1},
                                 {at("2024-03-01T01:00:00+00:00"), std::numeric_limits<double>::quiet_NaN(), 1},
                                 {at("2024-03-01T01:30:00+00:00"), 3, 3}}),
               util::ValueError);
  EXPECT_EQ(file("VRM0123456789-20240301.csv"),
            "\"created_at\",\"VRM0123456789\",\"VRM0123456789_rev\"\r\n2024-03-01 00:30:00+0000,1,1\r\n");
  EXPECT_EQ(names_in(out()), std::vector<std::string>{"VRM0123456789-20240301.csv"});
}

TEST_F(TOLVARCSVWriter, RewriteKeepsTheFilesPermissionBits) {
  // Sets umask 022 for the test and restores the old mask on scope exit, so the new file's mode is
  // predictable.
  struct Umask {
    mode_t saved = ::umask(022);
    ~Umask() { ::umask(saved); }
  } umask;
  const std::string name = "VRM0123456789-20240301.csv";
  TOLVARCSV::write(kSerial, out(), {{at("2024-03-01T00:30:00+00:00"), 1, 1}});
  struct stat status {};
  ASSERT_EQ(::stat((fs::path(out()) / name).c_str(), &status), 0);
  // A new file gets 0644, which is 0666 with the umask's 022 bits removed.
  EXPECT_EQ(status.st_mode & 07777, 0644u);

  // After a chmod to 0640 the rewrite keeps 0640, so the file is rewritten in place rather than
  // created anew.
  ASSERT_EQ(::chmod((fs::path(out()) / name).c_str(), 0640), 0);
  TOLVARCSV::write(kSerial, out(), {{at("2024-03-01T05:00:00+00:00"), 9, 9}});
  ASSERT_EQ(::stat((fs::path(out()) / name).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  EXPECT_EQ(file(name), "\"created_at\",\"VRM0123456789\",\"VRM0123456789_rev\"\r\n2024-03-01 05:00:00+0000,9,9\r\n");
}

// The directory at the file's name is neither replaced nor filled; the error carries errno 21 and
// the path.
TEST_F(TOLVARCSVWriter, FolderAtTheFilesNameFailsTheWrite) {
  const fs::path path = fs::path(out()) / "VRM0123456789-20240301.csv";
  fs::create_directories(path);
  try {
    TOLVARCSV::write(kSerial, out(), {{at("2024-03-01T00:30:00+00:00"), 1, 1}});
    ADD_FAILURE() << "the folder was replaced";
  } catch (const util::OSError& error) {
    EXPECT_EQ(error.message(), "[Errno 21] Is a directory: '" + path.string() + "'");
  }
  EXPECT_EQ(names_in(out()), std::vector<std::string>{"VRM0123456789-20240301.csv"});
  EXPECT_TRUE(fs::is_empty(path));
}

// Even an empty list creates the whole nested folder path. A regular file where the folder should
// be makes the write fail and keeps its content.
TEST_F(TOLVARCSVWriter, FolderIsCreatedWithParentsAndAFileInTheWayFails) {
  const auto nested = dir.path() / "a" / "b" / "c";
  TOLVARCSV::write(kSerial, nested.string(), {});
  EXPECT_TRUE(fs::is_directory(nested));

  const auto blocker = dir.write("blocker", "x");
  EXPECT_THROW(TOLVARCSV::write(kSerial, blocker.string(), {}), util::OSError);
  EXPECT_EQ(qv_test::read_file(blocker), "x");
}

// The out folder is made but stays empty, and nothing appears beside it, so no file lands outside
// the folder.
TEST_F(TOLVARCSVWriter, SerialThatWouldLeaveTheFolderIsRefused) {
  EXPECT_THROW(TOLVARCSV::write("../escape", out(), {{at("2024-03-01T00:30:00+00:00"), 1, 1}}), util::ValueError);
  EXPECT_TRUE(names_in(dir.path()) == std::vector<std::string>{"out"});
  EXPECT_TRUE(names_in(out()).empty());
}

// Each record can give a row for import_a (marker A) and one for import_b (marker B), each paired
// with export, or with an empty field when export is missing. A null import gives no row, a record
// with only export gives none, and other keys are ignored. The timestamp may be ISO text or a
// DateTime. The file is named by the first row's day, not by the date argument.
TEST_F(TOLVARCSVWriter, ProfileRecordsGiveRowsByMarker) {
  const std::vector<ValueMap> records = {
      {{"timestamp", "2024-03-01T00:30:00+00:00"}, {"import_a", 1000}, {"import_b", 2000}, {"export", 5}},
      {{"timestamp", Value(at("2024-03-01T01:00:00+00:00"))}, {"import_a", 7}, {"import_b", 7.0}},
      {{"timestamp", "2024-03-01T01:30:00+00:00"}, {"import_a", nullptr}, {"import_b", 8}, {"other", "x"}},
      {{"timestamp", "2024-03-01T02:00:00+00:00"}, {"export", 3}},
  };
  struct Case {
    std::optional<std::string_view> marker;
    const char* file_name;
    const char* rows;
  };
  // With no marker both imports become rows, import_a's first for each record; 7.0 is written as
  // 7.
  const Case cases[] = {
      {std::nullopt, "VRM0123456789-20240301.csv",
       "2024-03-01 00:30:00+0000,1000,5\r\n2024-03-01 00:30:00+0000,2000,5\r\n2024-03-01 01:00:00+0000,7,\r\n"
       "2024-03-01 01:30:00+0000,8,\r\n"},
      {"A", "VRM0123456789-A-20240301.csv", "2024-03-01 00:30:00+0000,1000,5\r\n2024-03-01 01:00:00+0000,7,\r\n"},
      {"B", "VRM0123456789-B-20240301.csv",
       "2024-03-01 00:30:00+0000,2000,5\r\n2024-03-01 01:00:00+0000,7,\r\n2024-03-01 01:30:00+0000,8,\r\n"},
      // Lower case picks no single element for the rows, yet names element A.
      {"a", "VRM0123456789-A-20240301.csv",
       "2024-03-01 00:30:00+0000,1000,5\r\n2024-03-01 00:30:00+0000,2000,5\r\n2024-03-01 01:00:00+0000,7,\r\n"
       "2024-03-01 01:30:00+0000,8,\r\n"},
  };
  for (const auto& c : cases) {
    const qv_test::TempDir folder;
    TOLVARCSV::write_from_profile_records(kSerial, folder.path().string(), records,
                                          util::Date::parse_iso("1999-01-01"), c.marker);
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{c.file_name});
    // The header column keeps the marker as given, lower case included.
    const std::string column = c.marker ? fmt::format("{}-{}", kSerial, *c.marker) : kSerial;
    EXPECT_EQ(qv_test::read_file(folder.path() / c.file_name),
              fmt::format("\"created_at\",\"{0}\",\"{0}_rev\"\r\n{1}", column, c.rows))
        << c.file_name;
  }
}

// Every record is checked before any output. No timestamp gives KeyError, an unparseable one
// ValueError, and a text import or export TypeError; in each case the out folder is never created.
TEST_F(TOLVARCSVWriter, BadProfileRecordFailsBeforeTheFolderIsTouched) {
  struct Case {
    ValueMap record;
    std::string_view kind;
  };
  const Case cases[] = {
      {{{"import_a", 1}}, "KeyError"},
      {{{"timestamp", "01/03/2024 00:30"}, {"import_a", 1}}, "ValueError"},
      {{{"timestamp", "2024-03-01T00:30:00+00:00"}, {"import_a", "12"}}, "TypeError"},
      {{{"timestamp", "2024-03-01T00:30:00+00:00"}, {"import_b", 2}, {"export", "x"}}, "TypeError"},
  };
  for (const auto& c : cases) {
    try {
      TOLVARCSV::write_from_profile_records(kSerial, out(), {c.record}, util::Date::parse_iso("2024-03-01"));
      ADD_FAILURE() << "accepted a bad record of kind " << c.kind;
    } catch (const util::Error& error) {
      EXPECT_EQ(error.kind(), c.kind);
    }
    EXPECT_FALSE(fs::exists(out()));
  }
}

// The name and header come from the serial argument, not from the readings' own OTHER field.
// Values truncate as elsewhere: 12.9 to 12, 0.25 to 0, -3.5 to -3 and 1e3 to 1000.
TEST_F(TOLVARCSVWriter, ReadingsAreWrittenUnderTheSerialArgument) {
  TOLVARCSV::write_from_tolvar_readings(kSerial, out(),
                                        {{"OTHER", 4, at("2024-03-01T00:30:00+00:00"), 12.9, 0.25, 3},
                                         {"OTHER", 4, at("2024-03-01T01:00:00+00:00"), -3.5, 1e3, 3}},
                                        "B");
  EXPECT_EQ(file("VRM0123456789-B-20240301.csv"),
            "\"created_at\",\"VRM0123456789-B\",\"VRM0123456789-B_rev\"\r\n"
            "2024-03-01 00:30:00+0000,12,0\r\n2024-03-01 01:00:00+0000,-3,1000\r\n");
}

// A named pipe at the file's name is written to, not replaced: a reader at
// its other end gets the whole file.
TEST_F(TOLVARCSVWriter, PipeAtTheFilesNameGetsTheFileAndStaysAPipe) {
  fs::create_directories(out());
  const fs::path pipe = fs::path(out()) / "VRM0123456789-20240301.csv";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  qv_test::ProgramRun cat;
  cat.args = {"/bin/cat", pipe.string()};
  cat.timeout_seconds = 20;
  qv_test::ChildResult read;
  // Opening a FIFO for writing blocks until a reader opens it, so cat is started on another thread
  // before the write.
  std::jthread reader([&] { read = qv_test::run_program(cat); });
  TOLVARCSV::write(kSerial, out(), {{at("2024-03-01T00:30:00+00:00"), 1, 2}});
  // Joined before read is used, so cat has finished and read.out holds everything it got.
  reader.join();
  EXPECT_EQ(read.out, "\"created_at\",\"VRM0123456789\",\"VRM0123456789_rev\"\r\n2024-03-01 00:30:00+0000,1,2\r\n");
  // Still a FIFO afterwards, so it was written to, not replaced by a regular file.
  EXPECT_TRUE(fs::is_fifo(pipe));
  EXPECT_EQ(names_in(out()), std::vector<std::string>{"VRM0123456789-20240301.csv"});
}

TEST_F(TOLVARCSVWriter, FileNameOfTwoHundredFiftyBytesIsWrittenAndRewritten) {
  // 237 bytes of serial plus 13 for the day suffix and extension make the 250-byte name asserted
  // below. Both the first write and the rewrite must succeed with it and leave one file.
  const std::string serial(237, 'V');
  const std::string name = serial + "-20240301.csv";
  ASSERT_EQ(name.size(), 250u);
  TOLVARCSV::write(serial, out(), {{at("2024-03-01T00:30:00+00:00"), 1, 1}});
  TOLVARCSV::write(serial, out(), {{at("2024-03-01T05:00:00+00:00"), 9, 9}});
  EXPECT_EQ(names_in(out()), std::vector<std::string>{name});
  EXPECT_EQ(file(name), "\"created_at\",\"" + serial + "\",\"" + serial + "_rev\"\r\n2024-03-01 05:00:00+0000,9,9\r\n");
}

// A write that cannot be made fails with the file's name and the reason. The
// file is rewritten where it stands, so it keeps what was written: its old
// content when it could not be opened, the first bytes of the new one when
// the disk filled up.
TEST_F(TOLVARCSVWriter, WriteThatCannotFinishNamesFileAndReasonAndLeavesWhatWasWritten) {
  const std::string name = "VRM0123456789-20240301.csv";
  const std::string path = (fs::path(out()) / name).string();
  const std::string old_content =
      "\"created_at\",\"VRM0123456789\",\"VRM0123456789_rev\"\r\n2024-03-01 00:30:00+0000,1,1\r\n";
  const std::vector<TOLVARCSVRecord> rows = {{at("2024-03-01T00:30:00+00:00"), 5, 5},
                                             {at("2024-03-01T01:00:00+00:00"), 6, 6}};
  const std::vector<ValueMap> records = {{{"timestamp", "2024-03-01T00:30:00+00:00"}, {"import_a", 5}},
                                         {{"timestamp", "2024-03-01T01:00:00+00:00"}, {"import_a", 6}}};
  struct Writer {
    const char* name;
    std::function<void()> write;
    std::string writes;
  };
  const std::string header = "\"created_at\",\"VRM0123456789\",\"VRM0123456789_rev\"\r\n";
  // The profile writer's rows end with an empty field because its records carry no export key.
  const Writer writers[] = {
      {"write", [&] { TOLVARCSV::write(kSerial, out(), rows); },
       header + "2024-03-01 00:30:00+0000,5,5\r\n2024-03-01 01:00:00+0000,6,6\r\n"},
      {"write_from_profile_records",
       [&] { TOLVARCSV::write_from_profile_records(kSerial, out(), records, util::Date::parse_iso("2024-03-01")); },
       header + "2024-03-01 00:30:00+0000,5,\r\n2024-03-01 01:00:00+0000,6,\r\n"},
  };
  // Each fault from file_faults gives a name and the expected error reason. It also runs a write
  // under the fault and says what the file should then hold, given the old content and the new
  // bytes.
  for (const qv_test::FileFault& fault : qv_test::file_faults()) {
    for (const Writer& writer : writers) {
      SCOPED_TRACE(std::string(fault.name) + ", " + writer.name);
      // Restores the one-row old content before each try, so fault.leaves starts from a known
      // file.
      TOLVARCSV::write(kSerial, out(), {{at("2024-03-01T00:30:00+00:00"), 1, 1}});
      try {
        fault.around(path, writer.write);
        ADD_FAILURE() << "the write succeeded";
      } catch (const util::OSError& error) {
        // The message is the fault's reason, a colon and the quoted path.
        EXPECT_EQ(error.message(), fault.reason + ": '" + path + "'");
      }
      EXPECT_EQ(names_in(out()), std::vector<std::string>{name});
      EXPECT_EQ(file(name), fault.leaves(old_content, writer.writes));
    }
  }
}

// The reader takes the file as UTF-8 text and refuses all of it otherwise, so
// a serial or marker that is not UTF-8 is refused before anything is made.
TEST_F(TOLVARCSVWriter, SerialOrMarkerThatIsNotUtf8IsRefusedBeforeAnyFileIsMade) {
  struct Case {
    std::string serial;
    std::optional<std::string> marker;
  };
  // Each case holds a byte sequence that is not valid UTF-8, in the serial or in the marker.
  const Case cases[] = {{"VRM\xff", std::nullopt}, {"VRM\xc3", "A"}, {kSerial, "A\x80"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial + (c.marker ? "/" + *c.marker : ""));
    EXPECT_THROW(TOLVARCSV::write(c.serial, out(), {{at("2024-03-01T00:30:00+00:00"), 1, 1}}, c.marker),
                 util::ValueError);
    // The check runs before the folder is made.
    EXPECT_FALSE(fs::exists(out()));
  }
}

}  // namespace
}  // namespace quarn_vorare::tolvar
