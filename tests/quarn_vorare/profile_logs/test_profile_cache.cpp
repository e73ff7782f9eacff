/*
 * Checks ProfileCache, a per-serial, per-day JSON document of finished chunk starts and
 * timestamped records for two logs, kept in a per-user folder inside the temporary folder the
 * environment search finds. The constructor checks the serial and the user folder, then loads any
 * existing file: unreadable bytes give a warning and a fresh document, while a readable document
 * of the wrong type, with invalid UTF-8 or with an out-of-range integer, throws. Each save appends
 * the chunk, merges records by timestamp key and rewrites the whole file. The record views parse
 * keys into DateTime. The fixture points TMPDIR at a new temporary folder for every test.
 */
#include "quarn_vorare/profile_logs/profile_cache.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "quarn_vorare/util/errors.hpp"
#include "quarn_vorare/util/logging.hpp"
#include "support/support.hpp"

namespace quarn_vorare::profile_logs {
namespace {

namespace fs = std::filesystem;
using util::DateTime;

// kFileName is the serial, "-", the day without separators, and ".profile_cache.json"; the
// "/unused" first constructor argument plays no part in the path in these tests.
const util::Date kDay = util::Date::parse_iso("2021-09-15");
constexpr const char* kSerial = "VRM0123456789";
constexpr const char* kFileName = "VRM0123456789-20210915.profile_cache.json";

// Every cache in these tests lives under a temporary folder of its own,
// pointed at by TMPDIR.
class ProfileCacheTest : public testing::Test {
 protected:
  // The login name comes from the user database by effective uid, as the last test requires of the
  // cache itself.
  fs::path user_folder() const { return tmp.path() / (std::string("quarn-vorare-cache-") + getpwuid(geteuid())->pw_name); }
  fs::path cache_file() const { return user_folder() / kFileName; }
  ProfileCache cache() const { return ProfileCache("/unused", kSerial, kDay); }
  // The folder is made owner-only before writing, because a folder open to group or others is
  // refused (see UserFolderThatIsNotSafelyOursIsRefused). The content is written as raw bytes, so
  // invalid UTF-8 reaches the file as it stands.
  void write_cache(const std::string& content) const {
    fs::create_directories(user_folder());
    fs::permissions(user_folder(), fs::perms::owner_all);
    std::ofstream(cache_file(), std::ios::binary | std::ios::trunc) << content;
  }

  qv_test::TempDir tmp;
  // tmpdir reads tmp.path() at construction, so tmp must be declared first. Members are destroyed
  // in reverse order, so TMPDIR is restored before the folder is removed.
  qv_test::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
};

// Construction alone makes the user folder with mode 0700 but writes no file and logs nothing, and
// every query on the fresh document answers false or empty.
TEST_F(ProfileCacheTest, FreshCacheIsEmptyWritesNothingAndLogsNothing) {
  util::LogCapture logs;
  auto fresh = cache();
  EXPECT_EQ(fresh.cache_path, cache_file().string());
  EXPECT_FALSE(fresh.has_cached_data());
  EXPECT_FALSE(fresh.has_log1_chunk("2021-09-15T00:00:00+00:00"));
  EXPECT_FALSE(fresh.has_log2_chunk(""));
  EXPECT_TRUE(fresh.get_log1_records().empty());
  EXPECT_TRUE(fresh.get_log2_records().empty());
  EXPECT_TRUE(logs.records().empty());
  EXPECT_FALSE(fs::exists(cache_file()));
  EXPECT_EQ(fs::status(user_folder()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(ProfileCacheTest, FileIsNamedBySerialAndDayWhateverTheTimeOfDay) {
  // Given a DateTime, only its date part names the file: 23:59:59+05:00 on 15 September still
  // gives 20210915.
  const ProfileCache by_datetime("/unused", kSerial, DateTime::parse_iso("2021-09-15T23:59:59+05:00"));
  EXPECT_EQ(by_datetime.cache_path, cache_file().string());
}

TEST_F(ProfileCacheTest, SerialWithAPathSeparatorIsRefusedBeforeAnyFolderIsMade) {
  // The NUL serial needs the length constructor, or the string would end before the NUL. The check
  // after the loop shows that the serial is rejected before the user folder is made.
  for (const std::string& serial : {std::string("../VRM"), std::string("a/b"), std::string("VRM\0", 4)}) {
    EXPECT_THROW(ProfileCache("/unused", serial, kDay), util::ValueError);
  }
  EXPECT_FALSE(fs::exists(user_folder()));
}

TEST_F(ProfileCacheTest, FirstSaveWritesTheWholeDocumentInItsFileForm) {
  auto fresh = cache();
  fresh.save_log1_chunk("2021-09-15T00:00:00+00:00", {{"2021-09-15T00:30:00+00:00", {{"import_a", 1}, {"import_b", 2}}}});
  // The whole document is written with two-space indentation and no final newline, and empty
  // containers are written inline as [] and {}.
  EXPECT_EQ(qv_test::read_file(cache_file()),
            "{\n"
            "  \"log1_chunks_done\": [\n"
            "    \"2021-09-15T00:00:00+00:00\"\n"
            "  ],\n"
            "  \"log1_records\": {\n"
            "    \"2021-09-15T00:30:00+00:00\": {\n"
            "      \"import_a\": 1,\n"
            "      \"import_b\": 2\n"
            "    }\n"
            "  },\n"
            "  \"log2_chunks_done\": [],\n"
            "  \"log2_records\": {}\n"
            "}");
  EXPECT_TRUE(fresh.has_cached_data());
  EXPECT_TRUE(fresh.has_log1_chunk("2021-09-15T00:00:00+00:00"));
  // The same instant spelled otherwise is another chunk.
  EXPECT_FALSE(fresh.has_log1_chunk("2021-09-15T00:00:00Z"));
  EXPECT_FALSE(fresh.has_log2_chunk("2021-09-15T00:00:00+00:00"));
}

TEST_F(ProfileCacheTest, SavesMergeRecordsInPlaceAndKeepEveryChunkEntry) {
  auto one = cache();
  // Saving the same chunk twice appends a second "c1". A record is replaced whole by its timestamp
  // key, so t2 loses active_export_b, t1 stays and t3 is added.
  one.save_log2_chunk("c1", {{"t1", {{"active_export_a", 1}}}, {"t2", {{"active_export_a", 2}, {"active_export_b", 3}}}});
  one.save_log2_chunk("c1", {{"t3", {{"active_export_a", 30}}}, {"t2", {{"active_export_a", 20}}}});
  one.save_log1_chunk("\u00e9\U0001F600\x7f\x01\t\"\\", {});
  EXPECT_EQ(qv_test::read_file(cache_file()),
            "{\n"
            "  \"log1_chunks_done\": [\n"
            "    \"\\u00e9\\ud83d\\ude00\\u007f\\u0001\\t\\\"\\\\\"\n"
            "  ],\n"
            "  \"log1_records\": {},\n"
            "  \"log2_chunks_done\": [\n"
            "    \"c1\",\n"
            "    \"c1\"\n"
            "  ],\n"
            "  \"log2_records\": {\n"
            "    \"t1\": {\n"
            "      \"active_export_a\": 1\n"
            "    },\n"
            "    \"t2\": {\n"
            "      \"active_export_a\": 20\n"
            "    },\n"
            "    \"t3\": {\n"
            "      \"active_export_a\": 30\n"
            "    }\n"
            "  }\n"
            "}");
}

// A save refused for text that is not UTF-8 changes nothing, in the file or
// in memory, and the cache goes on working for both logs.
TEST_F(ProfileCacheTest, TextThatIsNotUtf8IsRefusedBeforeAnythingChanges) {
  const std::string t1 = "2021-09-15T00:30:00+00:00", t2 = "2021-09-15T01:00:00+00:00";
  struct Case {
    const char* where;
    std::string chunk;
    ChunkRecords records;
    std::string message;
  };
  // Each message gives the bad byte and its position within the string that holds it: 3 in the
  // chunk start, 19 in the timestamp, 7 in the field name.
  const Case cases[] = {
      {"chunk start", "caf\xe9", {{t2, {{"import_a", 3}, {"import_b", 4}}}},
       "'utf-8' codec can't decode byte 0xe9 in position 3: invalid utf-8"},
      {"timestamp", "c2", {{t2, {{"import_a", 3}, {"import_b", 4}}}, {"2021-09-15T01:30:00\xc3", {{"import_a", 5}}}},
       "'utf-8' codec can't decode byte 0xc3 in position 19: invalid utf-8"},
      {"field name", "c2", {{t2, {{"import_a", 3}, {"import_\xff", 4}}}},
       "'utf-8' codec can't decode byte 0xff in position 7: invalid utf-8"},
  };
  const std::string saved_file =
      "{\n  \"log1_chunks_done\": [\n    \"c1\"\n  ],\n  \"log1_records\": {\n    \"" + t1 + "\": {\n"
      "      \"import_a\": 1,\n      \"import_b\": 2\n    }\n  },\n  \"log2_chunks_done\": [],\n"
      "  \"log2_records\": {}\n}";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    // Removing the file lets each case start from a fresh document and the same saved_file.
    fs::remove(cache_file());
    auto saved = cache();
    saved.save_log1_chunk("c1", {{t1, {{"import_a", 1}, {"import_b", 2}}}});
    ASSERT_EQ(qv_test::read_file(cache_file()), saved_file);
    try {
      saved.save_log1_chunk(c.chunk, c.records);
      ADD_FAILURE() << "the save succeeded";
    } catch (const util::ValueError& error) {
      EXPECT_EQ(error.message(), c.message);
    }
    EXPECT_EQ(qv_test::read_file(cache_file()), saved_file);
    EXPECT_FALSE(saved.has_log1_chunk(c.chunk));
    // The view still holds only the c1 record, so nothing from the refused records, not even the
    // valid t2 entry, was merged in memory.
    EXPECT_EQ(saved.get_log1_records(), (decltype(saved.get_log1_records()){{DateTime::parse_iso(t1), {1, 2}}}));

    // Later saves to either log succeed, and the file shows the failed chunk and its records
    // nowhere.
    saved.save_log2_chunk("c3", {{t2, {{"active_export_a", 5}}}});
    saved.save_log1_chunk("c4", {});
    EXPECT_EQ(qv_test::read_file(cache_file()),
              "{\n  \"log1_chunks_done\": [\n    \"c1\",\n    \"c4\"\n  ],\n  \"log1_records\": {\n    \"" + t1 +
                  "\": {\n      \"import_a\": 1,\n      \"import_b\": 2\n    }\n  },\n"
                  "  \"log2_chunks_done\": [\n    \"c3\"\n  ],\n  \"log2_records\": {\n    \"" + t2 + "\": {\n"
                  "      \"active_export_a\": 5\n    }\n  }\n}");
  }
}

TEST_F(ProfileCacheTest, RecordViewsParseTimestampsAndFillTheOptionalField) {
  auto saved = cache();
  saved.save_log1_chunk("c", {{"2021-09-15T00:30:00+00:00", {{"import_a", 1}, {"import_b", 2}}},
                              {"2021-09-15T00:30:00", {{"import_a", 3}, {"import_b", 4}, {"extra", 9}}},
                              // The same instant as the first key: it replaces that entry's record.
                              {"2021-09-15T01:30:00+01:00", {{"import_a", 5}, {"import_b", 6}}}});
  saved.save_log2_chunk("c", {{"2021-09-15T00:30:00.5+00:00", {{"active_export_a", 7}}}});

  // A new cache loads the file the first one wrote, so this view reads the document from disk. The
  // naive 00:30 key is a separate entry from the +00:00 one, and the extra field is ignored.
  const auto log1 = ProfileCache("/unused", kSerial, kDay).get_log1_records();
  ASSERT_EQ(log1.size(), 2u);
  EXPECT_EQ(log1.at(DateTime::parse_iso("2021-09-15T00:30:00+00:00")), (CachedLog1Record{5, 6}));
  EXPECT_EQ(log1.at(DateTime::parse_iso("2021-09-15T00:30:00")), (CachedLog1Record{3, 4}));
  const auto log2 = saved.get_log2_records();
  ASSERT_EQ(log2.size(), 1u);
  // active_export_b is absent and filled with 0; the half second is kept, so the key parses to
  // .500000.
  EXPECT_EQ(log2.at(DateTime::parse_iso("2021-09-15T00:30:00.500000+00:00")), (CachedLog2Record{7, 0}));
}

// One record without active_export_a fails the whole log 2 view with KeyError; a log 1 key that is
// not a timestamp fails its view with ValueError.
TEST_F(ProfileCacheTest, RecordViewFailsWholeOnABadKeyOrMissingField) {
  auto saved = cache();
  saved.save_log2_chunk("c", {{"2021-09-15T00:30:00+00:00", {{"active_export_a", 1}}},
                              {"2021-09-15T01:00:00+00:00", {{"active_export_b", 1}}}});
  EXPECT_THROW(saved.get_log2_records(), util::KeyError);
  saved.save_log1_chunk("c", {{"half past", {{"import_a", 1}, {"import_b", 2}}}});
  EXPECT_THROW(saved.get_log1_records(), util::ValueError);
}

TEST_F(ProfileCacheTest, LoadRecoversFromUnreadableFilesOnly) {
  struct Case {
    std::string content;
    std::string_view outcome;  // "warning", "loaded", or the failure kind of the constructor
  };
  // Bytes that do not parse, including a number too large for a double and nesting 300 deep, give
  // a warning and a fresh document. Parsed documents of the wrong shape, or with invalid UTF-8,
  // make the constructor throw the named kind.
  const Case cases[] = {
      {"", "warning"},
      {"{\"log1_chunks_done\": [", "warning"},
      {"not json", "warning"},
      {"{}", "loaded"},
      {"[]", "TypeError"},
      {"{\"log1_chunks_done\": 5}", "TypeError"},
      {"{\"log2_chunks_done\": null}", "TypeError"},
      {"{\"log1_chunks_done\": [\"caf\xe9\"]}", "ValueError"},
      // Readable bytes that still give no usable document: a number beyond a
      // double's range, nesting deeper than the JSON limit.
      {"{\"log1_chunks_done\": [1E400]}", "warning"},
      {"{\"note\": " + std::string(300, '[') + std::string(300, ']') + "}", "warning"},
  };
  for (const auto& c : cases) {
    write_cache(c.content);
    util::LogCapture logs;
    try {
      auto loaded = cache();
      EXPECT_FALSE(loaded.has_cached_data()) << c.content;
      const auto records = logs.records();
      ASSERT_EQ(records.size(), 1u) << c.content;
      const auto& record = records[0];
      if (c.outcome == "warning") {
        EXPECT_EQ(record.event, "Failed to load cache file, starting fresh");
        EXPECT_EQ(record.level, util::Level::Warning);
        EXPECT_TRUE(record.has_field("error"));
        // A fresh document: the first save replaces the file.
        loaded.save_log2_chunk("c", {});
        EXPECT_EQ(qv_test::read_file(cache_file()).substr(0, 29), "{\n  \"log1_chunks_done\": [],\n ");
      } else {
        EXPECT_EQ(c.outcome, "loaded");
        EXPECT_EQ(record.event, "Loaded download cache");
        EXPECT_EQ(record.level, util::Level::Info);
        EXPECT_EQ(record.fields, (util::Fields{{"cache_file", cache_file().string()}, {"log1_chunks", 0}, {"log2_chunks", 0}}));
      }
    } catch (const util::Error& error) {
      // Only a case whose outcome names that error kind reaches this line without failing the
      // test.
      EXPECT_EQ(error.kind(), c.outcome) << c.content;
    }
  }
}

// The cache writes 64-bit integers only; a file holding a whole number
// beyond them is refused as it stands, never read as a wrapped value nor
// written back in another form.
TEST_F(ProfileCacheTest, IntegerBeyondSixtyFourSignedBitsIsRefusedNeverWrapped) {
  struct Case {
    std::string number;
    bool refused;
  };
  // The signed 64-bit limits load. One past either end, the unsigned maximum and larger values are
  // refused.
  const Case cases[] = {
      {"9223372036854775807", false},   {"-9223372036854775808", false}, {"9223372036854775808", true},
      {"18446744073709551615", true},   {"18446744073709551616", true},  {"-9223372036854775809", true},
      {"100000000000000000000000", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    const std::string content = "{\"log1_chunks_done\": [\"c\"], \"log1_records\": {\"2021-09-15T00:30:00+00:00\": "
                                "{\"import_a\": " + c.number + ", \"import_b\": 1}}}";
    write_cache(content);
    util::LogCapture logs;
    if (!c.refused) {
      EXPECT_EQ(cache().get_log1_records().at(DateTime::parse_iso("2021-09-15T00:30:00+00:00")).import_a,
                std::stoll(c.number));
      continue;
    }
    try {
      cache();
      ADD_FAILURE() << "loaded";
    } catch (const util::ValueError& error) {
      EXPECT_EQ(error.message(),
                "cache file " + cache_file().string() + " holds an integer beyond the 64-bit range: " + c.number);
    }
    // A refusal logs nothing and leaves the file byte for byte as written.
    EXPECT_TRUE(logs.records().empty());
    EXPECT_EQ(qv_test::read_file(cache_file()), content);
  }
}

TEST_F(ProfileCacheTest, LoadedDocumentIsUsedAsItIs) {
  // The document lacks log1_records and carries an unknown "note" key, and it is kept as loaded
  // rather than filled out.
  write_cache("{\"log1_chunks_done\": [\"a\", \"b\"], \"log2_chunks_done\": [\"c\"], \"log2_records\": {}, \"note\": 1}");
  util::LogCapture logs;
  auto loaded = cache();
  ASSERT_EQ(logs.with_event("Loaded download cache").size(), 1u);
  EXPECT_EQ(logs.with_event("Loaded download cache")[0].fields,
            (util::Fields{{"cache_file", cache_file().string()}, {"log1_chunks", 2}, {"log2_chunks", 1}}));
  EXPECT_TRUE(loaded.has_cached_data());
  EXPECT_TRUE(loaded.has_log1_chunk("b"));
  // log1_records is absent: the log 1 save fails at its merge, after the
  // chunk went into memory, and writes nothing.
  const std::string before = qv_test::read_file(cache_file());
  // The chunk is appended in memory before the merge finds no log1_records, so the KeyError leaves
  // "d" in memory but nothing on disk.
  EXPECT_THROW(loaded.save_log1_chunk("d", {}), util::KeyError);
  EXPECT_TRUE(loaded.has_log1_chunk("d"));
  EXPECT_THROW(loaded.get_log1_records(), util::KeyError);
  EXPECT_EQ(qv_test::read_file(cache_file()), before);
  // The next successful save writes the memory document, so "d" and the unknown "note" both reach
  // the file.
  loaded.save_log2_chunk("e", {});
  EXPECT_EQ(qv_test::read_file(cache_file()),
            "{\n  \"log1_chunks_done\": [\n    \"a\",\n    \"b\",\n    \"d\"\n  ],\n  \"log2_chunks_done\": [\n"
            "    \"c\",\n    \"e\"\n  ],\n  \"log2_records\": {},\n  \"note\": 1\n}");
}

TEST_F(ProfileCacheTest, EmptyObjectFileHasNoListsToTestOrSaveInto) {
  write_cache("{}");
  auto loaded = cache();
  EXPECT_FALSE(loaded.has_cached_data());
  // With no lists, the chunk queries throw KeyError instead of answering false, and the save fails
  // before it writes, leaving "{}".
  EXPECT_THROW(loaded.has_log1_chunk("a"), util::KeyError);
  EXPECT_THROW(loaded.save_log1_chunk("a", {}), util::KeyError);
  EXPECT_THROW(loaded.has_log2_chunk("a"), util::KeyError);
  EXPECT_EQ(qv_test::read_file(cache_file()), "{}");
}

TEST_F(ProfileCacheTest, DeleteRemovesTheFileOnceAndTheNextSaveWritesEverythingBack) {
  auto saved = cache();
  saved.save_log1_chunk("c1", {{"t", {{"import_a", 1}, {"import_b", 2}}}});
  {
    util::LogCapture logs;
    // The second delete_ finds no file and neither throws nor logs, so only one record is
    // captured.
    saved.delete_();
    saved.delete_();
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].event, "Deleted download cache");
    EXPECT_EQ(logs.records()[0].fields, (util::Fields{{"cache_file", cache_file().string()}}));
  }
  EXPECT_FALSE(fs::exists(cache_file()));
  // Deletion leaves the document in memory, so the next save writes c1 and its record back.
  EXPECT_TRUE(saved.has_log1_chunk("c1"));
  saved.save_log2_chunk("c2", {});
  EXPECT_EQ(qv_test::read_file(cache_file()),
            "{\n  \"log1_chunks_done\": [\n    \"c1\"\n  ],\n  \"log1_records\": {\n    \"t\": {\n"
            "      \"import_a\": 1,\n      \"import_b\": 2\n    }\n  },\n  \"log2_chunks_done\": [\n    \"c2\"\n"
            "  ],\n  \"log2_records\": {}\n}");
}

TEST_F(ProfileCacheTest, UserFolderThatIsNotSafelyOursIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
  };
  // Each case plants something other than an owner-only folder at the user folder path, and the
  // constructor must throw OSError.
  const Case cases[] = {
      {"link to a folder", [&](const fs::path& folder) {
         fs::create_directory(tmp.path() / "elsewhere");
         fs::create_directory_symlink(tmp.path() / "elsewhere", folder);
       }},
      {"plain file", [](const fs::path& folder) { std::ofstream(folder) << "x"; }},
      {"writable by others", [](const fs::path& folder) {
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms::all);
       }},
      {"writable by the group", [](const fs::path& folder) {
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms::owner_all | fs::perms::group_write | fs::perms::group_exec);
       }},
      {"owned by another user", [](const fs::path& folder) {
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms::owner_all);
         // A gtest ASSERT inside a void lambda returns only from the lambda, so without root this
         // case fails here while the loop goes on.
         ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0) << "needs root";
       }},
  };
  for (const auto& c : cases) {
    fs::remove_all(user_folder());
    fs::remove_all(tmp.path() / "elsewhere");
    c.plant(user_folder());
    EXPECT_THROW(cache(), util::OSError) << c.name;
  }
  fs::remove_all(user_folder());
  fs::remove_all(tmp.path() / "elsewhere");
  fs::create_directory(user_folder());
  // Group read and others' search without any write permission are accepted; only write access for
  // group or others counts against the folder.
  fs::permissions(user_folder(), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec);
  EXPECT_NO_THROW(cache());
}

TEST_F(ProfileCacheTest, CacheFileIsNeverReadOrWrittenThroughALink) {
  const auto target = tmp.write("target.json", "{\"log1_chunks_done\": [\"planted\"]}");
  fs::create_directory(user_folder());
  fs::permissions(user_folder(), fs::perms::owner_all);
  fs::create_symlink(target, cache_file());
  util::LogCapture logs;
  // A link in place of the cache file is not read: the load behaves as for a damaged file, so the
  // planted chunk never appears.
  auto linked = cache();
  EXPECT_EQ(logs.with_event("Failed to load cache file, starting fresh").size(), 1u);
  EXPECT_FALSE(linked.has_log1_chunk("planted"));
  try {
    linked.save_log1_chunk("c", {});
    ADD_FAILURE() << "the save went through the link";
  } catch (const util::OSError& error) {
    // The save refuses to open through the link. The link stays and its target keeps its content.
    EXPECT_EQ(error.message(), "[Errno 40] Too many levels of symbolic links: '" + cache_file().string() + "'");
  }
  EXPECT_TRUE(fs::is_symlink(cache_file()));
  EXPECT_EQ(qv_test::read_file(target), "{\"log1_chunks_done\": [\"planted\"]}");
}

// A save that cannot be made fails with the file's name and the reason. The
// file is rewritten where it stands, so it keeps what was written: the last
// save when it could not be opened, the first bytes of the new document when
// the disk filled up, which the next load takes for a damaged file.
TEST_F(ProfileCacheTest, SaveThatCannotFinishNamesFileAndReasonAndLeavesWhatWasWritten) {
  const std::string document =
      "{\n"
      "  \"log1_chunks_done\": [\n"
      "    \"c1\"\n"
      "  ],\n"
      "  \"log1_records\": {},\n"
      "  \"log2_chunks_done\": [\n"
      "    \"c2\"\n"
      "  ],\n"
      "  \"log2_records\": {}\n"
      "}";
  // For each fault, leaves(before, document) gives what the file should hold afterwards, given the
  // last save and the new document.
  for (const qv_test::FileFault& fault : qv_test::file_faults()) {
    SCOPED_TRACE(fault.name);
    auto saved = cache();
    saved.save_log1_chunk("c1", {});
    const std::string before = qv_test::read_file(cache_file());
    try {
      fault.around(cache_file(), [&] { saved.save_log2_chunk("c2", {}); });
      ADD_FAILURE() << "the save succeeded";
    } catch (const util::OSError& error) {
      EXPECT_EQ(error.message(), fault.reason + ": '" + cache_file().string() + "'");
    }
    EXPECT_EQ(qv_test::read_file(cache_file()), fault.leaves(before, document));
    // Exactly one entry remains in the user folder, so a failed save leaves no second file beside
    // the cache.
    EXPECT_EQ(std::distance(fs::directory_iterator(user_folder()), fs::directory_iterator()), 1);
    // Removing the file lets the next fault start from a fresh first save.
    fs::remove(cache_file());
  }
}

// An unusable TMPDIR is passed over as the platform passes it over; the next
// candidate holds the user folder.
TEST_F(ProfileCacheTest, UserFolderIsMadeInTheTemporaryFolderTheSearchFinds) {
  const fs::path user = user_folder().filename();
  struct Case {
    const char* name;
    std::string tmpdir;
    fs::path folder;
  };
  // An empty TMPDIR and one naming a missing folder fall through to TEMP, while a relative one is
  // used and resolved against the working folder.
  const Case cases[] = {
      {"empty", "", tmp.path() / "temp"},
      {"relative", "relative", tmp.path() / "relative"},
      {"missing", (tmp.path() / "missing").string(), tmp.path() / "temp"},
  };
  fs::create_directories(tmp.path() / "temp");
  fs::create_directories(tmp.path() / "relative");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qv_test::ScopedEnv tmpdir("TMPDIR", c.tmpdir), temp("TEMP", (tmp.path() / "temp").string());
    const auto run = qv_test::run_in_child([&] {
      // The child changes folder so that "relative" resolves inside tmp, without moving the test
      // process itself.
      if (::chdir(tmp.path().c_str()) != 0) return 125;
      auto made = cache();
      made.save_log1_chunk("c", {});
      std::fputs(made.cache_path.c_str(), stdout);
      return 0;
    });
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, (c.folder / user / kFileName).string());
    EXPECT_TRUE(fs::is_regular_file(c.folder / user / kFileName));
    fs::remove_all(c.folder / user);
  }
}

TEST_F(ProfileCacheTest, LoginNameComesFromTheUserDatabaseNotTheEnvironment) {
  // USER and LOGNAME point at another name, yet the path is unchanged, so they are not consulted.
  const qv_test::ScopedEnv user("USER", "intruder"), logname("LOGNAME", "intruder");
  EXPECT_EQ(cache().cache_path, cache_file().string());
}

}  // namespace
}  // namespace quarn_vorare::profile_logs
