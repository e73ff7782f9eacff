#include "quarn_vorare/util/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "quarn_vorare/util/errors.hpp"

namespace quarn_vorare::util {

namespace {

namespace fs = std::filesystem;

// Writes all of `content`, going on after a short write or a signal; returns
// 0, or the errno of the first failure.
int write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t put = ::write(fd, content.data(), content.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return errno;
    content.remove_prefix(static_cast<std::size_t>(put));
  }
  return 0;
}

// Where the platform looks for a temporary folder, in order.
std::vector<fs::path> temp_candidates() {
  std::vector<fs::path> candidates;
  for (const char* variable : {"TMPDIR", "TEMP", "TMP"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') candidates.emplace_back(value);
  }
  for (const char* folder : {"/tmp", "/var/tmp", "/usr/tmp"}) candidates.emplace_back(folder);
  std::error_code error;
  fs::path current = fs::current_path(error);
  if (!error) candidates.push_back(std::move(current));
  for (fs::path& candidate : candidates) {
    std::error_code ignored;
    fs::path absolute = fs::absolute(candidate, ignored).lexically_normal();
    if (!absolute.has_filename() && absolute != absolute.root_path()) absolute = absolute.parent_path();
    if (!absolute.empty()) candidate = std::move(absolute);
  }
  return candidates;
}

bool can_make_files_in(const fs::path& folder) {
  struct stat info {};
  return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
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

void write_file(const std::string& path, std::string_view content, AtLink at_link) {
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC | (at_link == AtLink::Refuse ? O_NOFOLLOW : 0);
  int opened = -1;
  // Opening a pipe waits for its reader; a signal may cut the wait short.
  do opened = ::open(path.c_str(), flags, 0666);
  while (opened < 0 && errno == EINTR);
  if (opened < 0) raise_os_error(errno, path);
  Descriptor fd(opened);
  if (const int error = write_all(fd.get(), content)) raise_os_error(error, path);
  // A file system that writes back late (NFS, a full quota) reports it here.
  if (::close(fd.release()) != 0) raise_os_error(errno, path);
}

std::string temp_folder() {
  const std::vector<fs::path> candidates = temp_candidates();
  for (const fs::path& candidate : candidates) {
    if (can_make_files_in(candidate)) return candidate.string();
  }
  std::vector<std::string> quoted;
  for (const fs::path& candidate : candidates) quoted.push_back(fmt::format("'{}'", candidate.string()));
  throw FileNotFoundError(
      fmt::format("[Errno {}] No usable temporary folder found in [{}]", ENOENT, fmt::join(quoted, ", ")));
}

}  // namespace quarn_vorare::util
