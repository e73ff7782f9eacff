// Helpers shared by the tests: temporary folders, scoped environment
// variables, and running code or programs in a child process with their
// output captured.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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
  // Runs the program as this user id, with the group id of the same number
  // and no other groups: an unprivileged user, though the tests run as root.
  std::optional<unsigned> user{};
};

// Fake servers that answer from threads of the test process hold a PeerWork
// while they handle a request, and run_in_child forks only while none does: a
// sanitizer's allocator keeps no lock safe across fork, so a child forked
// while a peer thread allocates could wait for ever on the copied lock.
class PeerWork {
 public:
  PeerWork();
  ~PeerWork();
  PeerWork(const PeerWork&) = delete;
  PeerWork& operator=(const PeerWork&) = delete;
};

// Runs a program with exactly the given environment, plus the sanitizer
// settings (ASAN_OPTIONS and the like) of the test run.
ChildResult run_program(const ProgramRun& run);

// Runs a program as run_program does, but on a new pseudo-terminal of 200
// columns (its standard input, output and error): `out` holds every byte the
// terminal received, `err` nothing. Each time more arrives, `react` sees all
// received so far and the child's process id, and returns bytes to type.
ChildResult run_on_terminal(const ProgramRun& run,
                            const std::function<std::string(std::string_view shown, int pid)>& react = {});

// The rows a terminal shows after receiving `bytes`, without the blanks at
// the end of a row and the empty rows after the last text: characters write
// over what stands at the cursor; carriage return, line feed, backspace and
// tab move it; "ESC [ K" and "ESC [ 2 K" erase; other escape sequences
// (colours, modes) change nothing shown. No row wraps.
std::vector<std::string> terminal_screen(std::string_view bytes);

// A built program or library folder: the build's bin/ and lib/.
// QV_PROGRAM_DIR, when set, names another build's program folder: the same
// tests then run, say, a thread-sanitized build of a program.
std::filesystem::path bin_path(const std::string& program);
std::filesystem::path lib_dir();
std::filesystem::path source_dir();

// The current process environment as a map (to start a child's environment from).
std::map<std::string, std::string> current_env();

std::string read_file(const std::filesystem::path& path);

// A fault that stops a file being written, and the reason the system gives
// for it ("[Errno 13] Permission denied").
struct FileFault {
  const char* name;
  std::string reason;
  // Runs `write` under the fault, aimed at the existing file `file`; the file
  // is as writable as before again afterwards, however `write` ends.
  std::function<void(const std::filesystem::path& file, const std::function<void()>& write)> around;
  // What the file holds after the failed rewrite, from what it held before
  // and what the rewrite would have made of it.
  std::function<std::string(const std::string& old_content, const std::string& new_content)> leaves;
};
// A file that may not be written (it keeps its content) and a disk that fills
// up after 16 bytes (the file keeps what was written).
const std::vector<FileFault>& file_faults();

// The base64 text of some bytes, in the form the certificate variables hold.
std::string base64(std::string_view bytes);

// Secrets in test output. Everything run_program and run_in_child capture is
// searched for every registered secret, and so is what a test hands to
// expect_no_secrets; a secret found is a test failure that names its variable
// and never shows the value. Canaries are made-up secrets for variables whose
// value need not work; real ones (the database keys, the test certificates)
// are registered as they are.
inline constexpr std::string_view kSecretMarker = "QVSECRETCANARY";

// A made-up secret for the variable `name`, holding kSecretMarker; it is
// registered, and so is its base64 form.
std::string secret_canary(std::string_view name);
// Registers a real secret under the name of its variable, with its base64 form.
void register_secret(std::string_view name, std::string_view value);
// The names of the registered secrets that appear in `text`.
std::vector<std::string> secrets_in(std::string_view text);
// A test failure for each registered secret in `text`; `where` says whose text it is.
void expect_no_secrets(std::string_view text, std::string_view where);
// Every secret variable of the system set to a fresh canary (the certificate
// variables, which hold base64, to the base64 text of one), for a program's
// environment; a test puts working values over those it needs to work.
std::map<std::string, std::string> canary_environment();

// While it lives, the calling thread loses the powers that let root pass file
// permission checks, so a folder made read-only is read-only to it whether or
// not the tests run as root. Other threads keep theirs.
class WithoutPermissionOverride {
 public:
  WithoutPermissionOverride();
  ~WithoutPermissionOverride();
  WithoutPermissionOverride(const WithoutPermissionOverride&) = delete;
  WithoutPermissionOverride& operator=(const WithoutPermissionOverride&) = delete;

 private:
  unsigned saved_effective_ = 0;
};

// While it lives, no file of the process can grow past `bytes`: a write
// beyond fails with EFBIG, as on a full disk (SIGXFSZ is ignored meanwhile).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(unsigned long bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  unsigned long saved_soft_ = 0;
  void (*saved_handler_)(int) = nullptr;
};

}  // namespace qv_test
