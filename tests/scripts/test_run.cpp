// scripts/run as a newcomer meets it: the README's command lines, run as
// written against this tree, and the hint it adds when tavik has no settings.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "support/support.hpp"

namespace fs = std::filesystem;

namespace {

// The lines of the first shell block after the README heading `heading`.
std::vector<std::string> readme_block(std::string_view heading) {
  std::istringstream readme(qv_test::read_file(qv_test::source_dir() / "README.md"));
  std::vector<std::string> block;
  std::string line;
  bool in_section = false, in_block = false;
  while (std::getline(readme, line)) {
    if (line.starts_with("## ")) in_section = line == heading;
    if (!in_section) continue;
    if (in_block && line == "```") return block;
    if (in_block) block.push_back(line);
    in_block = in_block || line == "```sh";
  }
  ADD_FAILURE() << "README.md has no shell block under " << heading;
  return {};
}

std::string without_comment(const std::string& line) {
  auto end = line.find(" #");
  auto command = line.substr(0, end);
  return command.substr(0, command.find_last_not_of(' ') + 1);
}

class ScriptsRun : public ::testing::Test {
 protected:
  // Runs shell text from the top of the source tree, as a newcomer with an
  // empty home folder and none of the tools' settings in the environment.
  qv_test::ChildResult shell(const std::string& script) {
    qv_test::ProgramRun run;
    run.args = {"/bin/bash", "-e", "-c", script};
    run.env = {{"HOME", home.path().string()}, {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}};
    run.cwd = qv_test::source_dir();
    run.timeout_seconds = 600;  // scripts/run builds whatever is not built yet
    return qv_test::run_program(run);
  }
  qv_test::TempDir home;
};

}  // namespace

TEST_F(ScriptsRun, ReadmeMainCommandShowsTheGroupedHelp) {
  auto commands = readme_block("## Two commands");
  ASSERT_FALSE(commands.empty());
  auto main_command = without_comment(commands.front());
  ASSERT_NE(main_command.find("scripts/run tavik -h"), std::string::npos) << main_command;

  qv_test::ProgramRun help;
  help.args = {qv_test::bin_path("tavik").string(), "-h"};
  help.env = {{"HOME", home.path().string()}, {"MEDIATOR_SERVER", "localhost:50051"}};
  auto expected = qv_test::run_program(help);
  ASSERT_EQ(expected.status, 0);
  ASSERT_NE(expected.out.find("\n  Management:\n"), std::string::npos) << expected.out;

  auto result = shell(main_command);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, expected.out);
  EXPECT_EQ(result.err, "");
}

TEST_F(ScriptsRun, ReadmeFirstSettingsMakeTheActiveEnvironment) {
  std::string script;
  for (const auto& line : readme_block("## First settings")) script += line + "\n";
  ASSERT_NE(script.find("scripts/run tavik env_show"), std::string::npos) << script;

  auto result = shell(script);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "staging\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(fs::read_symlink(home.path() / ".quarn" / "vorare.env"), home.path() / ".quarn" / "vorare.staging.env");
}

TEST_F(ScriptsRun, TavikWithoutSettingsGetsAHintAndKeepsItsStatus) {
  const std::string no_settings = "ERROR: ~/.quarn/vorare.env does not exist. See tool help for how to set this up.\n";
  const std::string hint = "scripts/run: tavik has no settings yet; see \"First settings\" in README.md\n";
  const struct {
    const char* command;
    int status;
    std::string out, err;
  } cases[] = {
      {"scripts/run tavik -h", 5, no_settings, hint},
      // An empty value counts as not set, as it does for tavik.
      {"MEDIATOR_SERVER= scripts/run tavik env_show", 5, no_settings, hint},
      // Enough environment to run on: tavik's own answer, no hint.
      {"SUPABASE_URL=http://127.0.0.1:9 SUPABASE_ANON_KEY=k ENV=dev scripts/run tavik env_show", 0, "dev\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto result = shell(c.command);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}
