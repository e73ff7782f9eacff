// Per-meter, per-day cache of downloaded profile-log chunks and the records
// they held, so an interrupted download need not fetch them again. The file
// lives in a per-user folder of the system temporary folder, away from output
// folders that a file-synchronisation tool keeps in step.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarn_vorare/util/datetime.hpp"

namespace quarn_vorare::profile_logs {

// Field names follow the codec's profile log 1 records, so cached records can
// stand in for downloaded ones.
struct CachedLog1Record {
  std::int64_t import_a;
  std::int64_t import_b;
  bool operator==(const CachedLog1Record&) const = default;
};

// Field names follow the codec's profile log 2 records.
struct CachedLog2Record {
  std::int64_t active_export_a;
  std::int64_t active_export_b = 0;
  bool operator==(const CachedLog2Record&) const = default;
};

// Date-time keys of the record views: aware date-times are equal when they
// name the same instant, naive ones when they show the same wall time, and a
// naive one never equals an aware one.
struct DateTimeKeyLess {
  bool operator()(const util::DateTime& left, const util::DateTime& right) const;
};

// A chunk's records: timestamp text to the record's fields, in the caller's
// order.
using RecordFields = std::vector<std::pair<std::string, std::int64_t>>;
using ChunkRecords = std::vector<std::pair<std::string, RecordFields>>;

class ProfileCache {
 public:
  // `output_dir` is not used: the cache never writes beside the caller's
  // output. Fails with ValueError for a serial holding "/" or NUL, and with
  // OSError when the user folder cannot be made or is not safely ours.
  ProfileCache(std::string_view output_dir, std::string_view serial, util::Date date);
  ProfileCache(std::string_view output_dir, std::string_view serial, const util::DateTime& date)
      : ProfileCache(output_dir, serial, date.date()) {}

  bool has_cached_data() const;
  bool has_log1_chunk(std::string_view chunk_start_iso) const;
  bool has_log2_chunk(std::string_view chunk_start_iso) const;
  void save_log1_chunk(std::string_view chunk_start_iso, const ChunkRecords& records);
  void save_log2_chunk(std::string_view chunk_start_iso, const ChunkRecords& records);
  std::map<util::DateTime, CachedLog1Record, DateTimeKeyLess> get_log1_records() const;
  std::map<util::DateTime, CachedLog2Record, DateTimeKeyLess> get_log2_records() const;
  void delete_();

  std::string cache_path;

 private:
  nlohmann::ordered_json _load() const;
  void _save() const;

  nlohmann::ordered_json _data;
};

}  // namespace quarn_vorare::profile_logs
