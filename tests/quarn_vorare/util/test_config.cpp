/*
 * Exercises load_config, set_config and the settings paths against a temporary home folder. Each
 * load runs in a child process from qv_test::run_in_child, which prints the record with show; the
 * parent then compares stdout, stderr and exit status. The active settings are the symlink
 * .quarn/vorare.env, which points at a .quarn/vorare.<name>.env file, and set_config replaces that
 * symlink. Tests that need an unprivileged user drop to uid 65534 inside a child and skip when
 * that fails.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "quarn_vorare/util/config.hpp"
#include "quarn_vorare/util/errors.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
namespace qv = quarn_vorare::util;

namespace {

// Every variable the record reads. Each child clears them all so that the parent's environment
// cannot leak into a case.
constexpr const char* kVariables[] = {"ENV",          "MEDIATOR_SERVER", "SUPABASE_URL",   "SUPABASE_ANON_KEY",
                                      "SUPABASE_ACCESS_TOKEN", "FLY_API_TOKEN", "FLY_DNS_SERVER", "FLY_REGION",
                                      "SOCKS_HOST",   "SOCKS_PORT",      "SOCKS_USERNAME", "SOCKS_PASSWORD",
                                      "QUARN_VORARE_IMAGE", "MEDIATOR_INACTIVITY_SECONDS"};

// Exact stdout text that load_config prints before exiting with status 5 when there is neither an
// active file nor the minimum environment.
constexpr const char* kMissingLine = "ERROR: ~/.quarn/vorare.env does not exist. See tool help for how to set this up.\n";

// Writes one key=value line per entry in record order. Set values are quoted and absent ones show
// as None, so an empty value ('') can be told apart from an unset one.
std::string show(const qv::SettingsRecord& record) {
  std::string text;
  for (const auto& [key, value] : record) text += key + "=" + (value ? "'" + *value + "'" : "None") + "\n";
  return text;
}

// The paths are worked out once per process, so each load runs in a fresh
// child with its own HOME and exactly the given variables.
qv_test::ChildResult load_in_child(const fs::path& home, const std::map<std::string, std::string>& env) {
  return qv_test::run_in_child([&] {
    ::setenv("HOME", home.c_str(), 1);
    // Clearing comes before setting, so load_config sees only the variables in the given map.
    for (const char* name : kVariables) ::unsetenv(name);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    std::printf("%s", show(qv::load_config()).c_str());
    return 0;
  });
}

// Fixture that gives each test its own temporary home with an empty .quarn folder. settings()
// returns that folder and link() the active-file symlink inside it.
class Config : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(settings()); }
  fs::path settings() const { return home.path() / ".quarn"; }
  fs::path link() const { return settings() / "vorare.env"; }
  void write_env(const std::string& name, const std::string& content) const {
    // For example, write_env("prod", ...) creates vorare.prod.env, the file that a link or
    // set_config("prod") refers to.
    home.write(".quarn/vorare." + name + ".env", content);
  }
  qv_test::TempDir home;
};

}  // namespace

TEST_F(Config, WithoutFileOrMinimumEnvironmentExitsWithStatusFive) {
  // None of these reach the minimum: no variables, a URL with an empty key, a URL alone, an empty
  // mediator server, and a key without a URL. An empty value therefore counts as missing.
  const std::map<std::string, std::string> cases[] = {
      {},
      {{"SUPABASE_URL", "http://db"}, {"SUPABASE_ANON_KEY", ""}},
      {{"SUPABASE_URL", "http://db"}},
      {{"MEDIATOR_SERVER", ""}},
      {{"SUPABASE_ANON_KEY", "key"}, {"ENV", "prod"}},
  };
  for (const auto& env : cases) {
    auto result = load_in_child(home.path(), env);
    EXPECT_EQ(result.status, 5);
    EXPECT_EQ(result.out, kMissingLine);
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(Config, MinimumEnvironmentAloneBuildsTheRecord) {
  // A non-empty MEDIATOR_SERVER alone is enough. SOCKS_PORT set to empty is kept as '' rather than
  // None.
  auto result = load_in_child(home.path(), {{"MEDIATOR_SERVER", "10.1.2.3:50051"}, {"SOCKS_PORT", ""}});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out,
            "env=None\nmediator_server='10.1.2.3:50051'\nsupabase_url=None\nsupabase_anon_key=None\n"
            "supabase_access_token=None\nfly_api_token=None\nfly_dns_server=None\nfly_region=None\n"
            "socks_host=None\nsocks_port=''\nsocks_username=None\nsocks_password=None\n"
            "quarn_vorare_image=None\nmediator_inactivity_seconds=None\n");

  // The database URL together with a non-empty anon key is also enough.
  auto database_only = load_in_child(home.path(), {{"SUPABASE_URL", "http://db"}, {"SUPABASE_ANON_KEY", "k"}});
  EXPECT_EQ(database_only.status, 0);
}

TEST_F(Config, ActiveFileIsLoadedWithoutOverridingTheEnvironment) {
  // EXTRA_SETTING is not part of the record. It is read back with getenv, which shows that the
  // file's lines are put into the process environment.
  write_env("staging", "ENV=staging\nMEDIATOR_SERVER=10.0.0.1:50051\nSOCKS_PORT=1080\nEXTRA_SETTING=kept\n");
  fs::create_symlink(settings() / "vorare.staging.env", link());
  auto result = qv_test::run_in_child([&] {
    ::setenv("HOME", home.path().c_str(), 1);
    for (const char* name : kVariables) ::unsetenv(name);
    ::unsetenv("EXTRA_SETTING");
    ::setenv("MEDIATOR_SERVER", "127.0.0.1:9999", 1);
    auto record = qv::load_config();
    std::printf("%s|%s|%s|%s", qv::setting(record, "env")->c_str(), qv::setting(record, "mediator_server")->c_str(),
                qv::setting(record, "socks_port")->c_str(), std::getenv("EXTRA_SETTING"));
    return 0;
  });
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "staging|127.0.0.1:9999|1080|kept");
}

TEST_F(Config, DanglingLinkCountsAsNoFile) {
  // The target is never written, so the link exists but resolves to nothing.
  fs::create_symlink(settings() / "vorare.gone.env", link());
  auto result = load_in_child(home.path(), {});
  EXPECT_EQ(result.status, 5);
  EXPECT_EQ(result.out, kMissingLine);
}

TEST_F(Config, SetConfigPointsTheLinkAtTheFullPath) {
  write_env("prod", "ENV=prod\n");
  write_env("staging", "ENV=staging\n");
  qv_test::ScopedEnv home_env("HOME", home.path().string());

  qv::set_config("staging");  // no link yet: created
  EXPECT_EQ(fs::read_symlink(link()), settings() / "vorare.staging.env");
  qv::set_config("prod");  // replaced
  EXPECT_EQ(fs::read_symlink(link()), settings() / "vorare.prod.env");
  // Switching only moves the link. The target files keep their content.
  EXPECT_EQ(qv_test::read_file(settings() / "vorare.staging.env"), "ENV=staging\n");

  fs::remove(settings() / "vorare.prod.env");  // the link now dangles: still replaced
  qv::set_config("staging");
  EXPECT_EQ(fs::read_symlink(link()), settings() / "vorare.staging.env");
  // The count of 2 is vorare.staging.env plus the link, since the prod file was removed above.
  EXPECT_EQ(std::distance(fs::directory_iterator(settings()), fs::directory_iterator()), 2);  // nothing staged left
}

TEST_F(Config, SetConfigForAMissingFileNamesItAndKeepsTheLink) {
  write_env("staging", "ENV=staging\n");
  fs::create_symlink(settings() / "vorare.staging.env", link());
  qv_test::ScopedEnv home_env("HOME", home.path().string());
  try {
    // No vorare.prod.env exists, and the error message must carry its full path.
    qv::set_config("prod");
    FAIL() << "no failure";
  } catch (const qv::Error& error) {
    EXPECT_EQ(error.message(), "Configuration file does not exist: " + (settings() / "vorare.prod.env").string());
  }
  // The failed switch did not touch the existing link.
  EXPECT_EQ(fs::read_symlink(link()), settings() / "vorare.staging.env");
}

TEST_F(Config, FailedSwitchNeverLeavesTheToolWithoutALink) {
  write_env("prod", "ENV=prod\n");
  write_env("staging", "ENV=staging\n");
  fs::create_symlink(settings() / "vorare.staging.env", link());
  qv_test::ScopedEnv home_env("HOME", home.path().string());
  // A folder that cannot be written to: the switch fails, the old link stays.
  for (const auto& folder : {home.path(), settings()}) {
    // The owner keeps full rights, but group and others lose write, so a child running as nobody
    // cannot create entries in either folder.
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  }
  auto result = qv_test::run_in_child([&] {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 99;  // tests run as root; drop to nobody
    try {
      // Must throw OSError because nothing can be created in .quarn. Returning normally gives 1.
      qv::set_config("prod");
    } catch (const qv::OSError&) {
      return 0;
    }
    return 1;
  });
  if (result.status == 99) GTEST_SKIP() << "cannot drop privileges";
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(fs::read_symlink(link()), settings() / "vorare.staging.env");
}

TEST_F(Config, SetConfigLeavesAFileStandingInPlaceOfTheLink) {
  write_env("prod", "ENV=prod\n");
  // A regular file stands where the link would go.
  home.write(".quarn/vorare.env", "MEDIATOR_SERVER=hand-made\n");
  qv_test::ScopedEnv home_env("HOME", home.path().string());
  // set_config refuses to replace a regular file and leaves its content as it was.
  EXPECT_THROW(qv::set_config("prod"), qv::OSError);
  EXPECT_EQ(qv_test::read_file(link()), "MEDIATOR_SERVER=hand-made\n");
}

TEST_F(Config, KeyGivenTwiceInTheActiveFileCountsWithItsLastValue) {
  // MEDIATOR_SERVER appears twice, and the second value must be the one loaded.
  write_env("staging", "MEDIATOR_SERVER=10.0.0.1:50051\nENV=staging\nMEDIATOR_SERVER=10.0.0.2:50051\n");
  fs::create_symlink(settings() / "vorare.staging.env", link());
  auto result = load_in_child(home.path(), {});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("\nmediator_server='10.0.0.2:50051'\n"), std::string::npos) << result.out;

  // The environment still overrides a key that is repeated in the file.
  auto from_environment = load_in_child(home.path(), {{"MEDIATOR_SERVER", "127.0.0.1:9999"}});
  EXPECT_NE(from_environment.out.find("\nmediator_server='127.0.0.1:9999'\n"), std::string::npos) << from_environment.out;
}

namespace {

// Uid and gid of the nobody account, used to drop root inside children.
constexpr unsigned kNobody = 65534;

// Home folder from the password database for uid, or an empty string when the uid has no entry.
std::string passwd_home(uid_t uid) {
  const passwd* entry = ::getpwuid(uid);
  return entry != nullptr ? entry->pw_dir : "";
}

}  // namespace

// Without a usable HOME the folder comes from the password database, never
// from the folder the tool runs in. Only the paths are worked out here: the
// test's own user is root, whose real settings are left alone.
TEST_F(Config, WithoutAUsableHomeTheFolderIsTheUsersHomeInThePasswordDatabase) {
  // Unset, empty and relative HOME values all count as unusable.
  const std::optional<std::string> homes[] = {std::nullopt, "", "relative/home"};
  const std::string expected = passwd_home(::getuid());
  ASSERT_TRUE(fs::path(expected).is_absolute()) << expected;
  for (const auto& value : homes) {
    SCOPED_TRACE(value.value_or("unset"));
    auto result = qv_test::run_in_child([&] {
      // The child works inside the temporary folder, so any path built from the working directory
      // would differ from the expected one.
      if (::chdir(home.path().c_str()) != 0) return 99;
      value ? ::setenv("HOME", value->c_str(), 1) : ::unsetenv("HOME");
      std::printf("%s|%s", qv::CONFIG_DIR().c_str(), qv::TAVIK_CONFIG_FILE().c_str());
      return 0;
    });
    EXPECT_EQ(result.status, 0) << result.err;
    // Both paths hang off the password-database home: a home H gives H/.quarn and
    // H/.quarn/vorare.env.
    EXPECT_EQ(result.out, expected + "/.quarn|" + expected + "/.quarn/vorare.env");
  }
}

// An unprivileged user without HOME, in a folder whose own .quarn holds
// settings: they are neither loaded nor linked to; the user's passwd home
// (/nonexistent for nobody) is the settings folder.
TEST_F(Config, WithoutHomeTheSettingsOfTheCurrentFolderAreNeverUsed) {
  // A prod file and a regular active file are placed in the .quarn of the folder the child will
  // run in.
  write_env("prod", "MEDIATOR_SERVER=10.9.9.9:50051\n");
  home.write(".quarn/vorare.env", "MEDIATOR_SERVER=10.9.9.9:50051\n");
  fs::permissions(home.path(), fs::perms::all);  // nobody may enter
  const std::string nobody_home = passwd_home(kNobody);
  // Relies on nobody's password-database home having no .quarn; otherwise loading could succeed
  // from there.
  ASSERT_FALSE(fs::exists(nobody_home + "/.quarn")) << nobody_home;
  auto run_as_nobody = [&](const std::function<int()>& body) {
    return qv_test::run_in_child([&] {
      // chdir comes before privileges are dropped. Any setup failure returns 99 so that the test
      // can skip.
      if (::chdir(home.path().c_str()) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 99;
      ::unsetenv("HOME");
      for (const char* name : kVariables) ::unsetenv(name);
      return body();
    });
  };
  auto loaded = run_as_nobody([] {
    qv::load_config();
    return 0;
  });
  if (loaded.status == 99) GTEST_SKIP() << "cannot drop privileges";
  // Status 5 and the missing-file line show that the working folder's .quarn was not read.
  EXPECT_EQ(loaded.status, 5);
  EXPECT_EQ(loaded.out, kMissingLine);

  auto switched = run_as_nobody([] {
    try {
      qv::set_config("prod");
    } catch (const qv::Error& error) {
      std::printf("%s", error.what());
      return 0;
    }
    return 1;
  });
  EXPECT_EQ(switched.status, 0);
  // The missing path lies under nobody's password-database home, not under the working folder.
  EXPECT_EQ(switched.out, "Configuration file does not exist: " + nobody_home + "/.quarn/vorare.prod.env");
  // The working folder's regular vorare.env is left untouched.
  EXPECT_EQ(qv_test::read_file(link()), "MEDIATOR_SERVER=10.9.9.9:50051\n");
}

// The switch replaces the link in one step: at no moment between the old
// link and the new one is the link missing, as it would be between a removal
// and a creation. The folder's own change events show every removal and
// creation of the link; a reader checks the link all the while as well.
TEST_F(Config, SwitchNeverLeavesTheLinkMissingForAMoment) {
  write_env("prod", "ENV=prod\n");
  write_env("staging", "ENV=staging\n");
  fs::create_symlink(settings() / "vorare.staging.env", link());
  qv_test::ScopedEnv home_env("HOME", home.path().string());

  // Non-blocking, so the drain loop below ends once no events remain instead of waiting.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Watches only creation, deletion and renames of entries in .quarn, which are enough to see the
  // link being removed or replaced.
  ASSERT_GE(::inotify_add_watch(watch, settings().c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO), 0);
  std::atomic<bool> switching{true};
  std::atomic<int> missing{0};
  // Polls lstat on the link while the switches run. Any failure means the link was absent for a
  // moment.
  std::thread reader([&] {
    struct stat info {};
    while (switching) {
      if (::lstat(link().c_str(), &info) != 0) ++missing;
    }
  });
  // An even count makes the last switch, i = 399, go to staging, which the link check below
  // expects.
  constexpr int kSwitches = 400;
  for (int i = 0; i < kSwitches; ++i) qv::set_config(i % 2 == 0 ? "prod" : "staging");
  switching = false;
  reader.join();
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(fs::read_symlink(link()), settings() / "vorare.staging.env");

  int link_removed = 0, link_created = 0, link_moved_in = 0;
  alignas(inotify_event) char buffer[65536];
  // Reads until read returns no more data, which is -1 with EAGAIN on the non-blocking descriptor.
  for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + n;) {
      // Events vary in length: a fixed header followed by len bytes of name. The cursor therefore
      // advances by both.
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->len > 0 && std::string(event->name) == "vorare.env") {
        link_removed += (event->mask & (IN_DELETE | IN_MOVED_FROM)) != 0;
        link_created += (event->mask & IN_CREATE) != 0;
        link_moved_in += (event->mask & IN_MOVED_TO) != 0;
      }
      at += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watch);
  // The link is never deleted, moved away or freshly created; each of the 400 switches renames an
  // entry onto vorare.env exactly once.
  EXPECT_EQ(link_removed, 0);
  EXPECT_EQ(link_created, 0);
  EXPECT_EQ(link_moved_in, kSwitches);
}
