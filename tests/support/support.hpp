// Helpers shared by the tests: temporary folders, scoped environment
// variables, and running code or programs in a child process with their
// output captured.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qv_test {

// A fresh folder under the system temporary folder, removed with everything
// in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes a file (creating parent folders) and returns its path.
  std::filesystem::path write(const std::string& relative, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// Sets (or, with no value, unsets) a variable and restores it when it goes.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

struct ChildResult {
  int status = -1;  // exit status; 128 + signal number when killed
  std::string out;
  std::string err;
};

// Runs the function in a forked child (its return value is the exit status,
// unless it exits by itself) with standard output and error captured.
ChildResult run_in_child(const std::function<int()>& body, const std::string& input = "");

struct ProgramRun {
  std::vector<std::string> args;             // args[0] is the program path
  std::map<std::string, std::string> env;    // the child's whole environment
  std::string input;                         // written to standard input
  std::optional<std::filesystem::path> cwd;
  int timeout_seconds = 120;
};

// Runs a program with exactly the given environment, plus the sanitizer
// settings (ASAN_OPTIONS and the like) of the test run.
ChildResult run_program(const ProgramRun& run);

// A built program or library folder: the build's bin/ and lib/.
// QV_PROGRAM_DIR, when set, names another build's program folder: the same
// tests then run, say, a thread-sanitized build of a program.
std::filesystem::path bin_path(const std::string& program);
std::filesystem::path lib_dir();
std::filesystem::path source_dir();

// The current process environment as a map (to start a child's environment from).
std::map<std::string, std::string> current_env();

std::string read_file(const std::filesystem::path& path);

}  // namespace qv_test
