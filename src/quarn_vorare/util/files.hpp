// Writing output and cache files so that a failure (a full disk, a folder
// that became read-only) never leaves a half-written file where a good one
// stood. Used by the TOLVAR CSV writer, the profile cache and the meter API's
// CSV output.
#pragma once

#include <string>
#include <string_view>

namespace quarn_vorare::util {

// An OSError "[Errno N] <reason>: '<path>'" for a failed system call on
// `path` (FileNotFoundError for ENOENT).
[[noreturn]] void raise_os_error(int error, std::string_view path);

// Puts `content` into the file at `path` as one step: it is written to a new
// file beside `path` and renamed over it, so `path` holds either its old
// content or all of the new. The file keeps the permission bits of the file
// it replaces; its owner, group and other hard links are not kept, a
// symbolic link at `path` is replaced rather than written through, and the
// folder must let the process make new files. Failures raise as
// raise_os_error does, naming `path`, and leave no staged file behind.
void replace_file(const std::string& path, std::string_view content);

}  // namespace quarn_vorare::util
