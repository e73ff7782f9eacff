// Shared pieces of the fuzz targets: the input as text, split into words, and
// a scratch file for the readers that only take a path.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qv_fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The parts of the input between NUL bytes (an empty input gives none).
inline std::vector<std::string> split(std::string_view text, char separator = '\0') {
  std::vector<std::string> parts;
  while (!text.empty()) {
    const auto end = text.find(separator);
    parts.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return parts;
}

// A file of this process in the temporary folder (scripts/fuzz points TMPDIR
// into the fuzz build), the same on every run and removed at exit.
inline const std::string& scratch_path(std::string_view name) {
  static const std::string path = [&] {
    const auto file = std::filesystem::temp_directory_path() /
                      ("qv-fuzz-" + std::to_string(::getpid()) + "-" + std::string(name));
    static const std::string removed = file.string();
    std::atexit([] { std::remove(removed.c_str()); });
    return file.string();
  }();
  return path;
}

// Writes the input to the scratch file and returns its path.
inline const std::string& write_scratch(std::string_view name, const std::uint8_t* data, std::size_t size) {
  const std::string& path = scratch_path(name);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) std::abort();
  return path;
}

}  // namespace qv_fuzz
