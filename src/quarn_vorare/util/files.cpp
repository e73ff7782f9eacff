#include "quarn_vorare/util/files.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "quarn_vorare/util/errors.hpp"

namespace quarn_vorare::util {

namespace {

// A name for a staged file, of fixed length whatever the target's name, so
// that it fits wherever the target's own name fits.
std::string staged_name() {
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
    // Without the kernel's randomness a name unique to this call serves as
    // well: O_EXCL refuses one that is taken, and the next try differs.
    static std::atomic<std::uint64_t> counter{0};
    bits = (static_cast<std::uint64_t>(::getpid()) << 32) ^ counter++;
  }
  return fmt::format(".{:016x}.tmp", bits);
}

// Writes all of `content`; returns 0, or the errno of the first failure.
int write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t put = ::write(fd, content.data(), content.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return errno;
    content.remove_prefix(static_cast<std::size_t>(put));
  }
  return 0;
}

// A new file beside the target, removed again unless it was renamed into place.
class StagedFile {
 public:
  explicit StagedFile(const std::string& target) {
    const std::filesystem::path folder = std::filesystem::path(target).parent_path();
    // O_EXCL: a name someone planted (a link to elsewhere) is never written through.
    for (;;) {
      path_ = (folder / staged_name()).string();
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ >= 0) return;
      if (errno != EEXIST) raise_os_error(errno, target);
    }
  }
  ~StagedFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Each returns 0, or the errno of the first failure.
  int write(std::string_view content) { return write_all(fd_, content); }

  // Gives the staged file the permissions of the file at `target`, so that
  // a rewrite does not change who may read it; a new file keeps those the
  // process's umask gives it. The set-user-id, set-group-id and sticky bits
  // are not carried over: the staged file belongs to this process, not to
  // the old file's owner.
  int take_mode_of(const std::string& target) {
    struct stat old {};
    if (::stat(target.c_str(), &old) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISREG(old.st_mode)) return 0;
    return ::fchmod(fd_, old.st_mode & 0777) == 0 ? 0 : errno;
  }

  int finish() {
    // Flushed to the disk before the rename, so a crash cannot leave the new
    // name on a file whose blocks never arrived.
    if (::fsync(fd_) != 0) return errno;
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0 ? 0 : errno;
  }

  int rename_to(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) return errno;
    path_.clear();
    return 0;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

void stage(const std::string& path, std::string_view content) {
  // Every failure after the staged file exists leaves through its
  // destructor, which removes it.
  StagedFile staged(path);
  if (const int error = staged.write(content)) raise_os_error(error, path);
  if (const int error = staged.take_mode_of(path)) raise_os_error(error, path);
  if (const int error = staged.finish()) raise_os_error(error, path);
  if (const int error = staged.rename_to(path)) raise_os_error(error, path);
}

// Opened and written as a plain write would: truncated when it is a file,
// while a pipe or a device ignores the truncation and keeps its kind.
void write_in_place(const std::string& path, std::string_view content, AtLink at_link) {
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC | (at_link == AtLink::Replace ? O_NOFOLLOW : 0);
  int opened = -1;
  // Opening a pipe waits for its reader; a signal may cut the wait short.
  do opened = ::open(path.c_str(), flags, 0666);
  while (opened < 0 && errno == EINTR);
  if (opened < 0) raise_os_error(errno, path);
  Descriptor fd(opened);
  if (const int error = write_all(fd.get(), content)) raise_os_error(error, path);
  if (::close(fd.release()) != 0) raise_os_error(errno, path);
}

}  // namespace

void Descriptor::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void raise_os_error(int error, std::string_view path) {
  const std::string message = fmt::format("[Errno {}] {}: '{}'", error, std::strerror(error), path);
  if (error == ENOENT) throw FileNotFoundError(message);
  throw OSError(message);
}

void replace_file(const std::string& path, std::string_view content, AtLink at_link) {
  struct stat at_path {};
  if (::lstat(path.c_str(), &at_path) != 0) {
    if (errno != ENOENT) raise_os_error(errno, path);
    stage(path, content);
    return;
  }
  if (S_ISREG(at_path.st_mode)) {
    // The rename needs no permission on the file itself, but a plain write
    // would: a file the process may not open for writing stays as it is.
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) raise_os_error(errno, path);
    stage(path, content);
    return;
  }
  if (S_ISLNK(at_path.st_mode) && at_link == AtLink::Replace) {
    stage(path, content);
    return;
  }
  write_in_place(path, content, at_link);
}

}  // namespace quarn_vorare::util
