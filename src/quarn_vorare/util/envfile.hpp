// Reader of KEY=VALUE environment files (settings files).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quarn_vorare::util {

// Parses a settings file: KEY=VALUE lines, an optional leading "export ",
// blank lines and lines starting with # skipped, values optionally in single
// or double quotes (double quotes understand \n, \" and \\), a blank followed
// by # ending an unquoted value, white space around keys and unquoted values
// removed. Lines without "=" are ignored. Fails with OSError ("[Errno N]
// <reason>: '<path>'") when the file cannot be read.
std::vector<std::pair<std::string, std::string>> read_env_file(const std::string& path);

// Sets each variable of the file in the process environment, except those
// already present there (a variable set to the empty text counts as present).
// A variable the file sets twice gets its last value.
void load_env_file(const std::string& path);

}  // namespace quarn_vorare::util
