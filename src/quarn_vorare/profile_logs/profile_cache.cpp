#include "quarn_vorare/profile_logs/profile_cache.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "quarn_vorare/util/errors.hpp"
#include "quarn_vorare/util/files.hpp"
#include "quarn_vorare/util/logging.hpp"
#include "quarn_vorare/util/utf8.hpp"

namespace quarn_vorare::profile_logs {

using util::Descriptor;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view kLog1Chunks = "log1_chunks_done";
constexpr std::string_view kLog1Records = "log1_records";
constexpr std::string_view kLog2Chunks = "log2_chunks_done";
constexpr std::string_view kLog2Records = "log2_records";

const util::Logger& logger() {
  static const util::Logger instance = util::get_logger("quarn_vorare.profile_logs.profile_cache", __FILE__);
  return instance;
}

Json fresh_document() {
  Json document = Json::object();
  document[kLog1Chunks] = Json::array();
  document[kLog1Records] = Json::object();
  document[kLog2Chunks] = Json::array();
  document[kLog2Records] = Json::object();
  return document;
}

void check_serial(std::string_view serial) {
  if (serial.find('/') != std::string_view::npos || serial.find('\0') != std::string_view::npos) {
    throw util::ValueError(fmt::format("serial must not hold a path separator or NUL: {:?}", serial));
  }
}

std::string login_name() {
  const passwd* entry = ::getpwuid(::geteuid());
  if (entry == nullptr || entry->pw_name == nullptr) {
    throw util::OSError(fmt::format("no login name for user id {}", ::geteuid()));
  }
  return entry->pw_name;
}

// The user folder sits in a temporary folder that every user can write to:
// when it is already there it must be our own folder, not a link someone
// planted and not a folder others can put files into.
void check_user_folder(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) util::raise_os_error(errno, path);
  if (S_ISLNK(info.st_mode)) throw util::OSError(fmt::format("Cache folder {} is a symbolic link", path));
  if (!S_ISDIR(info.st_mode)) throw util::OSError(fmt::format("Cache folder {} is not a folder", path));
  if (info.st_uid != ::geteuid()) {
    throw util::OSError(
        fmt::format("Cache folder {} belongs to user id {}, not to user id {}", path, info.st_uid, ::geteuid()));
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw util::OSError(fmt::format("Cache folder {} is writable by other users (mode {:o})", path,
                                    info.st_mode & 07777));
  }
}

std::string make_user_folder() {
  const fs::path temp = util::temp_folder();
  const std::string folder = (temp / ("quarn-vorare-cache-" + login_name())).string();
  if (::mkdir(folder.c_str(), 0700) == 0) return folder;
  if (errno != EEXIST) util::raise_os_error(errno, folder);
  check_user_folder(folder);
  return folder;
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

std::string read_file(const std::string& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) util::raise_os_error(errno, path);
  std::string bytes;
  char buffer[1 << 14];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) util::raise_os_error(errno, path);
    if (got == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

// Finds a whole number beyond the signed 64-bit range. The JSON reader keeps
// one up to 2^64 - 1 as unsigned, which a record view would wrap into a
// negative value, and reads a larger one as a real, which a save would write
// back in another form; no save of the cache writes either.
class WideIntegerFinder : public nlohmann::json_sax<Json> {
 public:
  std::optional<std::string> found;

  bool number_unsigned(number_unsigned_t value) override {
    if (value > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      found = std::to_string(value);
    }
    return !found;
  }
  bool number_float(number_float_t, const string_t& text) override {
    if (text.find_first_of(".eE") == string_t::npos) found = text;
    return !found;
  }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

void check_integer_range(const std::string& path, std::string_view content) {
  WideIntegerFinder finder;
  Json::sax_parse(content, &finder);
  if (finder.found) {
    throw util::ValueError(
        fmt::format("cache file {} holds an integer beyond the 64-bit range: {}", path, *finder.found));
  }
}

// Entries of a chunk list; an absent list counts as empty.
std::size_t chunk_count(const Json& document, std::string_view key) {
  const auto found = document.find(key);
  if (found == document.end()) return 0;
  if (found->is_array() || found->is_object()) return found->size();
  if (found->is_string()) {
    return util::utf8_length(found->get_ref<const std::string&>());
  }
  throw util::TypeError(fmt::format("{} holds a {}, not a list", key, found->type_name()));
}

// A member of the document that the operation needs, of the JSON type it needs.
template <typename Document>
auto& member(Document& document, std::string_view key, Json::value_t type) {
  const auto found = document.find(key);
  if (found == document.end()) throw util::KeyError(std::string(key));
  if (found->type() != type) {
    throw util::TypeError(fmt::format("{} holds a {}, not a{}", key, found->type_name(),
                                      type == Json::value_t::array ? " list" : "n object"));
  }
  return *found;
}

std::int64_t integer_field(const Json& record, std::string_view key, std::optional<std::int64_t> fallback) {
  const auto found = record.find(key);
  if (found == record.end()) {
    if (fallback) return *fallback;
    throw util::KeyError(std::string(key));
  }
  if (!found->is_number_integer()) {
    throw util::TypeError(fmt::format("{} holds a {}, not an integer", key, found->type_name()));
  }
  return found->get<std::int64_t>();
}

template <typename Record, typename Build>
std::map<util::DateTime, Record, DateTimeKeyLess> record_view(const Json& document, std::string_view key,
                                                              Build build) {
  std::map<util::DateTime, Record, DateTimeKeyLess> result;
  for (const auto& [timestamp, value] : member(document, key, Json::value_t::object).items()) {
    if (!value.is_object()) {
      throw util::TypeError(fmt::format("record {} holds a {}, not an object", timestamp, value.type_name()));
    }
    result.insert_or_assign(util::DateTime::parse_iso(timestamp), build(value));
  }
  return result;
}

bool has_chunk(const Json& document, std::string_view key, std::string_view chunk_start_iso) {
  for (const auto& entry : member(document, key, Json::value_t::array)) {
    if (entry.is_string() && entry.get_ref<const std::string&>() == chunk_start_iso) return true;
  }
  return false;
}

// The file holds text only: a chunk start, timestamp or field name that is
// not UTF-8 could never be written, and once in the document it would fail
// every later save of either log. Refused before the document changes.
void check_texts(std::string_view chunk_start_iso, const ChunkRecords& records) {
  util::check_utf8(chunk_start_iso);
  for (const auto& [timestamp, fields] : records) {
    util::check_utf8(timestamp);
    for (const auto& [name, number] : fields) util::check_utf8(name);
  }
}

// Appends the chunk, then merges the records: a timestamp already there
// takes the new value in its old place, new ones go after.
void add_chunk(Json& document, std::string_view chunks_key, std::string_view records_key,
               std::string_view chunk_start_iso, const ChunkRecords& records) {
  check_texts(chunk_start_iso, records);
  member(document, chunks_key, Json::value_t::array).push_back(std::string(chunk_start_iso));
  Json& stored = member(document, records_key, Json::value_t::object);
  for (const auto& [timestamp, fields] : records) {
    Json value = Json::object();
    for (const auto& [name, number] : fields) value[name] = number;
    stored[timestamp] = std::move(value);
  }
}

}  // namespace

bool DateTimeKeyLess::operator()(const util::DateTime& left, const util::DateTime& right) const {
  return std::make_tuple(left.has_offset(), left.to_utc()) < std::make_tuple(right.has_offset(), right.to_utc());
}

ProfileCache::ProfileCache(std::string_view /*output_dir*/, std::string_view serial, util::Date date) {
  check_serial(serial);
  const std::string name = fmt::format("{}-{}.profile_cache.json", serial, date.stamp());
  cache_path = (fs::path(make_user_folder()) / name).string();
  _data = _load();
}

nlohmann::ordered_json ProfileCache::_load() const {
  if (!exists(cache_path)) return fresh_document();
  std::string content;
  Json document;
  try {
    content = read_file(cache_path);
    // Undecodable bytes are a damaged file, not a stale one: let them surface.
    util::check_utf8(content);
    document = util::parse_json_text(content);
    check_integer_range(cache_path, content);
  } catch (const util::OSError& error) {
    logger().warning("Failed to load cache file, starting fresh", {{"error", error.message()}});
    return fresh_document();
  } catch (const Json::exception& error) {
    // Not JSON, a number beyond a double's range or nesting too deep to walk.
    logger().warning("Failed to load cache file, starting fresh", {{"error", std::string(error.what())}});
    return fresh_document();
  }
  if (!document.is_object()) {
    throw util::TypeError(fmt::format("cache file {} holds a {}, not an object", cache_path, document.type_name()));
  }
  logger().info("Loaded download cache", {{"cache_file", cache_path},
                                          {"log1_chunks", static_cast<long long>(chunk_count(document, kLog1Chunks))},
                                          {"log2_chunks", static_cast<long long>(chunk_count(document, kLog2Chunks))}});
  return document;
}

void ProfileCache::_save() const {
  // Every text of the document is UTF-8 (checked on load and on each save),
  // so serialising cannot fail. Like the load, the save never goes through
  // a link at the file's name.
  util::write_file(cache_path, _data.dump(2, ' ', true), util::AtLink::Refuse);
}

bool ProfileCache::has_cached_data() const {
  return chunk_count(_data, kLog1Chunks) > 0 || chunk_count(_data, kLog2Chunks) > 0;
}

bool ProfileCache::has_log1_chunk(std::string_view chunk_start_iso) const {
  return has_chunk(_data, kLog1Chunks, chunk_start_iso);
}

bool ProfileCache::has_log2_chunk(std::string_view chunk_start_iso) const {
  return has_chunk(_data, kLog2Chunks, chunk_start_iso);
}

void ProfileCache::save_log1_chunk(std::string_view chunk_start_iso, const ChunkRecords& records) {
  add_chunk(_data, kLog1Chunks, kLog1Records, chunk_start_iso, records);
  _save();
}

void ProfileCache::save_log2_chunk(std::string_view chunk_start_iso, const ChunkRecords& records) {
  add_chunk(_data, kLog2Chunks, kLog2Records, chunk_start_iso, records);
  _save();
}

std::map<util::DateTime, CachedLog1Record, DateTimeKeyLess> ProfileCache::get_log1_records() const {
  return record_view<CachedLog1Record>(_data, kLog1Records, [](const Json& value) {
    return CachedLog1Record{integer_field(value, "import_a", std::nullopt),
                            integer_field(value, "import_b", std::nullopt)};
  });
}

std::map<util::DateTime, CachedLog2Record, DateTimeKeyLess> ProfileCache::get_log2_records() const {
  return record_view<CachedLog2Record>(_data, kLog2Records, [](const Json& value) {
    return CachedLog2Record{integer_field(value, "active_export_a", std::nullopt),
                            integer_field(value, "active_export_b", 0)};
  });
}

void ProfileCache::delete_() {
  if (!exists(cache_path)) return;
  if (::unlink(cache_path.c_str()) != 0) util::raise_os_error(errno, cache_path);
  logger().info("Deleted download cache", {{"cache_file", cache_path}});
}

}  // namespace quarn_vorare::profile_logs
