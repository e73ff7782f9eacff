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
    EXPECT_NONFATAL_FAILURE(qv_test::run_in_child(print), c.failure);
  }
  // Text near a secret is no secret.
  EXPECT_TRUE(qv_test::secrets_in(canary.substr(0, canary.size() - 1) + " QVSECRET").empty());
  EXPECT_EQ(qv_test::secrets_in(canary + canary), std::vector<std::string>{"SOCKS_PASSWORD"});
}

TEST(SecretCheck, ScriptNamesTheTestsWhoseCapturedOutputHoldsACanaryAndNeverTheLine) {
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
    run.env = qv_test::current_env();
    const qv_test::ChildResult result = qv_test::run_program(run);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.out, c.out);
  }
}

}  // namespace
