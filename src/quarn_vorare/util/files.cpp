#include "quarn_vorare/util/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "quarn_vorare/util/errors.hpp"

namespace quarn_vorare::util {

namespace {

// A new file beside the target, removed again unless it was renamed into place.
class StagedFile {
 public:
  explicit StagedFile(const std::string& target) {
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path path(target);
    // O_EXCL: a name someone planted (a link to elsewhere) is never written through.
    for (;;) {
      path_ = (path.parent_path() / fmt::format(".{}.{}-{}.tmp", path.filename().string(), ::getpid(), counter++))
                  .string();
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
  int write(std::string_view content) {
    while (!content.empty()) {
      const ssize_t put = ::write(fd_, content.data(), content.size());
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return errno;
      content.remove_prefix(static_cast<std::size_t>(put));
    }
    return 0;
  }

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

void replace_file(const std::string& path, std::string_view content) {
  // Every failure after the staged file exists leaves through its
  // destructor, which removes it.
  StagedFile staged(path);
  if (const int error = staged.write(content)) raise_os_error(error, path);
  if (const int error = staged.take_mode_of(path)) raise_os_error(error, path);
  if (const int error = staged.finish()) raise_os_error(error, path);
  if (const int error = staged.rename_to(path)) raise_os_error(error, path);
}

}  // namespace quarn_vorare::util
