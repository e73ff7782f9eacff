#include "quarn_vorare/util/config.hpp"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "quarn_vorare/util/envfile.hpp"
#include "quarn_vorare/util/errors.hpp"

namespace quarn_vorare::util {
namespace {

namespace fs = std::filesystem;

struct SettingKey {
  std::string_view key;
  const char* variable;
};

constexpr std::array<SettingKey, 14> kSettings{{
    {"env", "ENV"},
    {"mediator_server", "MEDIATOR_SERVER"},
    {"supabase_url", "SUPABASE_URL"},
    {"supabase_anon_key", "SUPABASE_ANON_KEY"},
    {"supabase_access_token", "SUPABASE_ACCESS_TOKEN"},
    {"fly_api_token", "FLY_API_TOKEN"},
    {"fly_dns_server", "FLY_DNS_SERVER"},
    {"fly_region", "FLY_REGION"},
    {"socks_host", "SOCKS_HOST"},
    {"socks_port", "SOCKS_PORT"},
    {"socks_username", "SOCKS_USERNAME"},
    {"socks_password", "SOCKS_PASSWORD"},
    {"quarn_vorare_image", "QUARN_VORARE_IMAGE"},
    {"mediator_inactivity_seconds", "MEDIATOR_INACTIVITY_SECONDS"},
}};

constexpr std::string_view kMissingSettingsLine =
    "ERROR: ~/.quarn/vorare.env does not exist. See tool help for how to set this up.";

// The user's home folder: HOME, or the password database's entry when HOME
// is unset, empty or relative (a batch job's environment); never a relative
// folder, which would load or link another folder's settings. No value when
// neither names an absolute folder.
std::optional<fs::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && fs::path(home).is_absolute()) return fs::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) buffer.resize(buffer.size() * 2);
  if (found == nullptr || found->pw_dir == nullptr || !fs::path(found->pw_dir).is_absolute()) return std::nullopt;
  return fs::path(found->pw_dir);
}

// Empty when there is no home folder: then there is no settings folder.
std::string settings_dir() {
  const auto home = home_dir();
  return home ? (*home / ".quarn").string() : std::string();
}

bool set_and_not_empty(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0';
}

bool minimum_environment_present() {
  return (set_and_not_empty("SUPABASE_URL") && set_and_not_empty("SUPABASE_ANON_KEY")) ||
         set_and_not_empty("MEDIATOR_SERVER");
}

}  // namespace

const std::string& CONFIG_DIR() {
  static const std::string dir = settings_dir();
  return dir;
}

const std::string& TAVIK_CONFIG_FILE() {
  static const std::string file = CONFIG_DIR().empty() ? std::string() : (fs::path(CONFIG_DIR()) / "vorare.env").string();
  return file;
}

SettingsRecord load_config() {
  std::error_code error;
  if (!TAVIK_CONFIG_FILE().empty() && fs::is_regular_file(TAVIK_CONFIG_FILE(), error)) {
    load_env_file(TAVIK_CONFIG_FILE());
  } else if (!minimum_environment_present()) {
    std::printf("%s\n", kMissingSettingsLine.data());
    std::fflush(stdout);
    std::exit(5);
  }
  SettingsRecord record;
  record.reserve(kSettings.size());
  for (const auto& [key, variable] : kSettings) {
    const char* value = std::getenv(variable);
    record.emplace_back(std::string(key), value ? std::optional<std::string>(value) : std::nullopt);
  }
  return record;
}

void set_config(const std::string& env) {
  const fs::path dir = settings_dir();
  if (dir.empty()) throw Error("No home folder for user id " + std::to_string(::getuid()));
  const fs::path link = dir / "vorare.env";
  const fs::path source = dir / ("vorare." + env + ".env");
  std::error_code error;
  if (!fs::exists(source, error)) throw Error("Configuration file does not exist: " + source.string());

  // Only a link is ever replaced: a file or folder that someone put in its
  // place is left alone.
  const auto standing = fs::symlink_status(link, error);
  if (fs::exists(standing) && !fs::is_symlink(standing)) throw OSError("File exists: '" + link.string() + "'");

  // The new link is made beside the old one and renamed over it, so the tool
  // is never left without an active settings link if anything fails midway.
  const fs::path staged = dir / (".vorare.env." + std::to_string(::getpid()) + ".tmp");
  fs::remove(staged, error);
  if (::symlink(source.c_str(), staged.c_str()) != 0) {
    throw OSError(std::error_code(errno, std::generic_category()).message() + ": '" + staged.string() + "'");
  }
  if (::rename(staged.c_str(), link.c_str()) != 0) {
    const std::string reason = std::error_code(errno, std::generic_category()).message();
    fs::remove(staged, error);
    throw OSError(reason + ": '" + link.string() + "'");
  }
}

std::optional<std::string> setting(const SettingsRecord& record, std::string_view key) {
  for (const auto& [name, value] : record) {
    if (name == key) return value;
  }
  return std::nullopt;
}

}  // namespace quarn_vorare::util
