// The profile cache loader on any cache file content: loading, the chunk
// queries, the record views and a save either work or fail with one of the
// platform's failure kinds.
#include "fuzz_support.hpp"
#include "quarn_vorare/profile_logs/profile_cache.hpp"
#include "quarn_vorare/util/errors.hpp"
#include "quarn_vorare/util/logging.hpp"

using quarn_vorare::profile_logs::ProfileCache;
namespace util = quarn_vorare::util;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The cache names its file by serial and day in its folder of TMPDIR; a
  // serial of this process keeps parallel runs apart.
  static const std::string serial = "fuzz" + std::to_string(::getpid());
  static const util::Date day = util::Date::parse_iso("2024-03-31");
  static const std::string path = [] {
    util::set_log_level(util::Level::Critical);  // a damaged file is logged on every run
    return ProfileCache("", serial, day).cache_path;
  }();
  static const bool removed_at_exit = std::atexit([] { std::remove(path.c_str()); }) == 0;
  (void)removed_at_exit;

  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) std::abort();
  try {
    ProfileCache cache("", serial, day);
    (void)cache.has_cached_data();
    (void)cache.has_log1_chunk("2024-03-31T00:00:00+00:00");
    (void)cache.has_log2_chunk("2024-03-31T00:00:00+00:00");
    (void)cache.get_log1_records();
    (void)cache.get_log2_records();
    cache.save_log1_chunk("2024-03-31T12:00:00+00:00", {{"2024-03-31T12:00:00+00:00", {{"import_a", 1}, {"import_b", 2}}}});
    (void)cache.get_log1_records();
  } catch (const util::Error&) {
    // The loader's documented refusals: ValueError, TypeError, KeyError.
  }
  return 0;
}
