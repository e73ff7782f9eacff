/*
 * Reads dotenv-style files. read_env_file loads the whole file, skips blank, comment and key-less
 * lines, strips an export prefix and keeps the key/value pairs in file order, duplicates included.
 * load_env_file then sets them in the process environment, leaving alone any variable that was set
 * before the file was read.
 */
#include "quarn_vorare/util/envfile.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "quarn_vorare/util/errors.hpp"
#include "quarn_vorare/util/files.hpp"
#include "quarn_vorare/util/text.hpp"

namespace quarn_vorare::util {
namespace {

// A backslash makes the next character literal, except that \n becomes a newline; a backslash at
// the very end of the body stays as it is.
std::string unquote_double(std::string_view body) {
  std::string value;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\\' && i + 1 < body.size()) {
      char next = body[++i];
      value += next == 'n' ? '\n' : next;
      continue;
    }
    value += body[i];
  }
  return value;
}

std::string parse_value(std::string_view raw) {
  raw = strip_blanks(raw);
  if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'')) {
    const char quote = raw.front();
    // The closing quote is the last one on the line; anything after it (a
    // comment) is dropped.
    auto close = raw.rfind(quote);
    // rfind at least finds the opening quote, so close is 0 when that is the only quote, and the
    // value then falls through to unquoted handling with the quote kept. Single-quoted bodies are
    // kept unchanged.
    if (close > 0) {
      std::string_view body = raw.substr(1, close - 1);
      return quote == '"' ? unquote_double(body) : std::string(body);
    }
  }
  // An unquoted value loses a comment that starts with a blank and '#': "abc # note" gives "abc",
  // but "abc#x" stays whole.
  if (auto comment = raw.find(" #"); comment != std::string_view::npos) raw = strip_blanks(raw.substr(0, comment));
  return std::string(raw);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> read_env_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) raise_os_error(errno, path);
  std::stringstream buffer;
  // errno is cleared so that a failed read reports its own cause, with EIO used when the stream
  // sets none.
  errno = 0;
  buffer << in.rdbuf();
  if (in.bad()) raise_os_error(errno != 0 ? errno : EIO, path);

  std::vector<std::pair<std::string, std::string>> entries;
  std::string line;
  while (std::getline(buffer, line)) {
    std::string_view text = strip_blanks(line);
    if (text.empty() || text.front() == '#') continue;
    // The prefix counts only with its trailing blank, so "exported=1" keeps "exported" as its key.
    if (text.starts_with("export ")) text = strip_blanks(text.substr(7));
    auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = strip_blanks(text.substr(0, equals));
    if (key.empty()) continue;
    entries.emplace_back(std::string(key), parse_value(text.substr(equals + 1)));
  }
  return entries;
}

void load_env_file(const std::string& path) {
  const auto entries = read_env_file(path);
  // Which variables the environment held before the file: only those are
  // kept; within the file a later line wins over an earlier one.
  std::vector<bool> preset;
  preset.reserve(entries.size());
  for (const auto& [key, value] : entries) preset.push_back(std::getenv(key.c_str()) != nullptr);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!preset[i]) ::setenv(entries[i].first.c_str(), entries[i].second.c_str(), 1);
  }
}

}  // namespace quarn_vorare::util
