/*
 * Checks read_env_file, which returns each key-value pair in file order, and load_env_file, which
 * puts a file's settings into the environment without replacing any variable that is already set.
 * TempDir writes the settings file for a test, and ScopedEnv sets or unsets one variable while it
 * lives.
 */
#include <gtest/gtest.h>

#include "quarn_vorare/util/envfile.hpp"
#include "quarn_vorare/util/errors.hpp"
#include "support/support.hpp"

namespace qv = quarn_vorare::util;

TEST(EnvFile, ReadsKeyValueLinesWithQuotesAndComments) {
  qv_test::TempDir dir;
  auto file = dir.write("vorare.test.env",
                        "# settings\n"
                        "\n"
                        "ENV=staging\n"
                        "export MEDIATOR_SERVER = 10.0.0.1:50051 \n"
                        "SOCKS_PASSWORD='p:@/#%'\n"
                        "QUOTED=\"two words # not a comment\"  # comment\n"
                        "ESCAPED=\"a\\\"b\\nc\"\n"
                        "TRAILING=value # comment\n"
                        "EMPTY=\n"
                        "HASH=a#b\n"
                        "not a setting\n"
                        "WINDOWS=crlf\r\n");
  // Comment lines, blank lines and lines with no '=' are dropped. An "export " prefix and spaces
  // around key and value are trimmed. Single quotes keep their text as is. Double quotes keep '#'
  // and honor backslash escapes. In these cases an unquoted '#' starts a comment only after a
  // space, and the \r of a CRLF ending is removed.
  std::vector<std::pair<std::string, std::string>> expected{
      {"ENV", "staging"},      {"MEDIATOR_SERVER", "10.0.0.1:50051"},      {"SOCKS_PASSWORD", "p:@/#%"},
      {"QUOTED", "two words # not a comment"}, {"ESCAPED", "a\"b\nc"}, {"TRAILING", "value"},
      {"EMPTY", ""},           {"HASH", "a#b"},                            {"WINDOWS", "crlf"}};
  EXPECT_EQ(qv::read_env_file(file.string()), expected);
}

TEST(EnvFile, LoadingNeverOverridesTheEnvironment) {
  qv_test::TempDir dir;
  auto file = dir.write("a.env", "QV_T_SET=from-file\nQV_T_EMPTY=from-file\nQV_T_NEW=from-file\n");
  qv_test::ScopedEnv set("QV_T_SET", "from-env");
  // A variable set to empty still counts as set, so loading leaves it empty.
  qv_test::ScopedEnv empty("QV_T_EMPTY", "");
  // nullopt unsets the variable first, so only this one takes the file's value.
  qv_test::ScopedEnv fresh("QV_T_NEW", std::nullopt);
  qv::load_env_file(file.string());
  EXPECT_STREQ(std::getenv("QV_T_SET"), "from-env");
  EXPECT_STREQ(std::getenv("QV_T_EMPTY"), "");
  EXPECT_STREQ(std::getenv("QV_T_NEW"), "from-file");
}

TEST(EnvFile, KeyGivenTwiceGetsItsLastValueUnlessTheEnvironmentHasIt) {
  qv_test::TempDir dir;
  auto file = dir.write("a.env", "QV_T_TWICE=first\nQV_T_KEPT=first\nQV_T_TWICE=second\nQV_T_KEPT=second\n");
  qv_test::ScopedEnv twice("QV_T_TWICE", std::nullopt);
  qv_test::ScopedEnv kept("QV_T_KEPT", "from-env");
  const std::vector<std::pair<std::string, std::string>> read{
      {"QV_T_TWICE", "first"}, {"QV_T_KEPT", "first"}, {"QV_T_TWICE", "second"}, {"QV_T_KEPT", "second"}};
  // Reading keeps both occurrences of a repeated key in file order. Loading then applies them one
  // by one, so the later value wins where the environment had none.
  EXPECT_EQ(qv::read_env_file(file.string()), read);
  qv::load_env_file(file.string());
  EXPECT_STREQ(std::getenv("QV_T_TWICE"), "second");
  EXPECT_STREQ(std::getenv("QV_T_KEPT"), "from-env");
}

TEST(EnvFile, UnreadableFileIsAnOSErrorNamingIt) {
  try {
    qv::read_env_file("/nonexistent/qv/settings.env");
    FAIL() << "no failure";
  } catch (const qv::OSError& error) {
    // The message follows the errno form "[Errno N] text: 'path'", naming the path that failed.
    EXPECT_EQ(error.message(), "[Errno 2] No such file or directory: '/nonexistent/qv/settings.env'");
  }
}
