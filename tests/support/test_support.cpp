// The secrets check of the test support itself: what it finds, how it
// reports it, and the script that searches ctest's captured output.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace {

// Each case prints its text from a forked child; run_in_child searches both captured streams and
// reports, for the stream holding it, the name of the secret's variable and never its value,
// whether the secret appears as is or in base64.
TEST(SecretCheck, ChildOutputHoldingASecretFailsTheTestNamingOnlyItsVariable) {
  const std::string canary = qv_test::secret_canary("SOCKS_PASSWORD");
  qv_test::register_secret("DRAVIN_ROLE_KEY", "eyJhbGciOiJIUzI1NiJ9.real-looking-key");
  struct Case {
    const char* name;
    std::string out, err;
    const char* failure;
  };
  const Case cases[] = {
      {"canary on standard output", "password=" + canary + "\n", "",
       "the secret of SOCKS_PASSWORD appears in a child's standard output"},
      {"canary as base64 on standard error", "", "cert " + qv_test::base64(canary),
       "the secret of SOCKS_PASSWORD appears in a child's standard error"},
      {"registered real secret", "", "key eyJhbGciOiJIUzI1NiJ9.real-looking-key end",
       "the secret of DRAVIN_ROLE_KEY appears in a child's standard error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto print = [&] {
      std::fputs(c.out.c_str(), stdout);
      std::fputs(c.err.c_str(), stderr);
      return 0;
    };
    // EXPECT_NONFATAL_FAILURE passes only when the call records exactly one nonfatal failure
    // containing the expected text, so the reported leak does not fail this test itself.
    EXPECT_NONFATAL_FAILURE(qv_test::run_in_child(print), c.failure);
  }
  // Text near a secret is no secret.
  EXPECT_TRUE(qv_test::secrets_in(canary.substr(0, canary.size() - 1) + " QVSECRET").empty());
  // A secret found more than once is named once.
  EXPECT_EQ(qv_test::secrets_in(canary + canary), std::vector<std::string>{"SOCKS_PASSWORD"});
}

// The script reads Testing/Temporary/LastTest.log under the build folder it is given; it exits 0
// when clean, 1 on a leak and 2 without a log, and on a leak it prints only the test names.
TEST(SecretCheck, ScriptNamesTheTestsWhoseCapturedOutputHoldsACanaryAndNeverTheLine) {
  // This value is never registered, yet the script finds it, so the script goes by kSecretMarker
  // alone.
  const std::string canary = std::string(qv_test::kSecretMarker) + "-X-1";
  struct Case {
    const char* name;
    std::optional<std::string> log;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {"clean", "1/2 Testing: A.b\n1/2 Test: A.b\nOutput:\nfine\n", 0, ""},
      {"two tests, one leaking twice",
       "1/2 Test: A.b\nfine\n2/2 Test: C.d\nx " + canary + " y\n" + canary + "\n", 1,
       "check_no_secrets: a secret canary appears in the captured output of:\n  C.d\n"},
      {"no log", std::nullopt, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qv_test::TempDir build;
    if (c.log) build.write("Testing/Temporary/LastTest.log", *c.log);
    qv_test::ProgramRun run;
    run.args = {"/bin/sh", (qv_test::source_dir() / "tests/check_no_secrets.sh").string(), build.path().string()};
    // env replaces the child's whole environment, so the test's own is copied in.
    run.env = qv_test::current_env();
    const qv_test::ChildResult result = qv_test::run_program(run);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.out, c.out);
  }
}

}  // namespace

// For example, after abcdef two backspaces leave the cursor on e at column 4, and ESC [ 1 K blanks
// columns 0 to 4, leaving five spaces and f; a tab from column 1 moves to column 8; a lone line
// feed keeps column 2, so cd starts there.
TEST(TerminalScreen, CarriageReturnsAndErasesGiveTheRowsShown) {
  struct Case {
    const char* name;
    std::string_view bytes;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"plain lines", "a\r\nb\r\n", {"a", "b"}},
      {"carriage return writes over", "abcdef\rXY\r\n", {"XYcdef"}},
      {"erase whole row", "\x1b[?7l\r⠋ Running csq...\x1b[K\x1b[?7h\r\x1b[2Kcsq=17\r\n", {"csq=17"}},
      {"erase to the end", "abcdef\r\x1b[3C\rab\x1b[K\r\n", {"ab"}},
      {"erase to the cursor", "abcdef\b\b\x1b[1K\r\n", {"     f"}},
      {"colours change nothing shown", "\x1b[1;32mok\x1b[0m\r\n", {"ok"}},
      {"no erase leaves the status line", "\r⠋ Running env_show...staging\r\n", {"⠋ Running env_show...staging"}},
      {"line feed alone keeps the column", "ab\ncd\r\n", {"ab", "  cd"}},
      {"empty rows between are kept", "a\r\n\r\nb\r\n\r\n\r\n", {"a", "", "b"}},
      {"tab to the next stop", "a\tb\r\n", {"a       b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(qv_test::terminal_screen(c.bytes), c.rows) << c.name;
}

// stty size prints rows then columns, so 50 200 shows the terminal's size; react types once, only
// after that appears, and the terminal echoes hello as its own row.
TEST(RunOnTerminal, ProgramSeesATerminalAndWhatIsTyped) {
  qv_test::ProgramRun run;
  run.args = {"/bin/sh", "-c", "test -t 0 && test -t 1 && test -t 2 && stty size && read word && echo got $word"};
  run.env = {{"PATH", "/usr/bin:/bin"}};
  bool typed = false;
  auto result = qv_test::run_on_terminal(run, [&](std::string_view shown, int) -> std::string {
    if (typed || shown.find("50 200") == std::string_view::npos) return "";
    typed = true;
    return "hello\n";
  });
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(qv_test::terminal_screen(result.out), (std::vector<std::string>{"50 200", "hello", "got hello"}));
}

// id -u prints the real user id, so 65534 shows the child ran as that user.
TEST(RunProgram, UserDropsRootsPowers) {
  qv_test::ProgramRun run;
  run.args = {"/usr/bin/id", "-u"};
  run.user = 65534;
  auto result = qv_test::run_program(run);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "65534\n");
}
