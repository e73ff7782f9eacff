// Writing output and cache files so that a failure (a full disk, a folder
// that became read-only) never leaves a half-written file where a good one
// stood. Used by the TOLVAR CSV writer, the profile cache and the meter API's
// CSV output.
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

// Puts `content` into the file at `path` as one step: it is written to a new
// file beside `path` and renamed over it, so `path` holds either its old
// content or all of the new. The file keeps the permission bits of the file
// it replaces; its owner, group and other hard links are not kept, a
// symbolic link at `path` is replaced rather than written through, and the
// folder must let the process make new files. Failures raise as
// raise_os_error does, naming `path`, and leave no staged file behind.
void replace_file(const std::string& path, std::string_view content);

}  // namespace quarn_vorare::util
