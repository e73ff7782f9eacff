// Files as the tools write them: opened where they stand and rewritten from
// their start, so a file keeps its owner, its other hard links and its
// folder's rights, and a pipe or device named as the output is written to.
// Also the system temporary folder. Used by the TOLVAR CSV writer, the
// profile cache and the meter API's CSV output.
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

// What write_file does with a symbolic link at the path: write through it,
// as a plain write would (an operator's output path, /dev/stdout among
// them), or refuse it (a file in the process's own folder, which nobody
// should be able to redirect).
enum class AtLink { WriteThrough, Refuse };

// Opens the file at `path` for writing, creating it (with the mode the
// umask gives) or cutting it to length zero, and writes `content` from its
// start, as `cat > path` would: a file keeps its inode, owner, mode and hard
// links, and a named pipe or a device keeps its kind. Failures raise as
// raise_os_error does, naming `path`; a failure midway leaves what was
// written. A link refused fails with "[Errno 40] Too many levels of symbolic
// links".
void write_file(const std::string& path, std::string_view content, AtLink at_link = AtLink::WriteThrough);

// The system temporary folder: the first of $TMPDIR, $TEMP, $TMP, /tmp,
// /var/tmp, /usr/tmp and the current folder that is a folder in which the
// process may make files. Unset or empty variables are passed over; a
// relative one is taken from the current folder. The result is absolute.
// Fails with FileNotFoundError when none will do.
std::string temp_folder();

}  // namespace quarn_vorare::util
