// Shared by the replica tests: days by number, links in fixture trees, and
// running a check as an unprivileged user, since root reads every folder
// whatever its mode and an unreadable folder would go unnoticed.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "quarn_vorare/util/datetime.hpp"

namespace qv_test::replicas {

inline quarn_vorare::util::Date day(int year, unsigned month, unsigned day_of_month) {
  return quarn_vorare::util::Date{date::year{year} / date::month{month} / date::day{day_of_month}};
}

inline void link(const std::filesystem::path& link_path, const std::filesystem::path& target) {
  std::filesystem::create_directories(link_path.parent_path());
  std::filesystem::create_symlink(target, link_path);
}

// Makes a folder (a test's temporary root) reachable by every user.
inline void open_to_everyone(const std::filesystem::path& folder) {
  using std::filesystem::perms;
  std::filesystem::permissions(folder, perms::owner_all | perms::group_read | perms::group_exec |
                                           perms::others_read | perms::others_exec);
}

// Folder mode 000: only root can still list it.
inline void lock(const std::filesystem::path& folder) {
  std::filesystem::permissions(folder, std::filesystem::perms::none);
}

// In a forked child only: become "nobody" when running as root, so that
// folder permissions apply. Not root already: nothing to do.
inline void drop_root_privileges() {
  if (::geteuid() != 0) return;
  const passwd* nobody = ::getpwnam("nobody");
  const uid_t uid = nobody ? nobody->pw_uid : 65534;
  const gid_t gid = nobody ? nobody->pw_gid : 65534;
  if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) std::abort();
}

}  // namespace qv_test::replicas
