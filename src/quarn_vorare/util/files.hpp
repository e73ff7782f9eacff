// Writing output and cache files so that a failure (a full disk, a folder
// that became read-only) never leaves a half-written file where a good one
// stood, while a pipe or device named as the output is still written to.
// Used by the TOLVAR CSV writer, the profile cache and the meter API's CSV
// output.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace quarn_vorare::util {

// Owns an open file descriptor (none when negative) and closes it once, on
// every path.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes the descriptor held and takes `fd` instead.
  void reset(int fd = -1);
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// An OSError "[Errno N] <reason>: '<path>'" for a failed system call on
// `path` (FileNotFoundError for ENOENT).
[[noreturn]] void raise_os_error(int error, std::string_view path);

// What replace_file does with a symbolic link at the path: write through it,
// as a plain write would (an operator's output path, /dev/stdout among
// them), or put a file of its own in the link's place (a file in the
// process's own folder, which nobody should be able to redirect).
enum class AtLink { WriteThrough, Replace };

// Puts `content` into the file at `path`. Where no file stands yet, or an
// ordinary file that the process may open for writing (one it may not fails
// with "[Errno 13] Permission denied", unchanged), the content is written to
// a new file beside it and renamed over it, so `path` holds either its old
// content or all of the new; the file keeps the permission bits of the file
// it replaces, but not its owner, group or other hard links, and the folder
// must let the process make new files. Anything else at `path` (a named
// pipe, a device, a symbolic link unless `at_link` says Replace) is opened
// for writing and written in place, as a plain write would, so it keeps its
// kind and a reader at the other end gets the bytes. Failures raise as
// raise_os_error does, naming `path`, and leave no staged file behind.
void replace_file(const std::string& path, std::string_view content, AtLink at_link = AtLink::WriteThrough);

}  // namespace quarn_vorare::util
