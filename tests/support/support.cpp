/*
 * Provides test helpers that run code away from the test process and check what it leaks.
 * run_in_child forks and runs a function, while run_program and run_on_terminal exec a program
 * with pipes or a pseudo-terminal; each collects output under a deadline, reaps the child and
 * fails the test when a registered secret shows up in that output. Secrets live in one
 * process-wide registry that stores each value together with its base64 form. Scoped guards drop
 * the thread's permission-override capabilities, cap the file size or set an environment variable,
 * and undo the change when destroyed; file_faults builds on the first two.
 */
#include "support/support.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "quarn_vorare/util/files.hpp"

extern char** environ;

namespace qv_test {
namespace {

namespace fs = std::filesystem;

// Both ends are opened close-on-exec. Each close sets its end to -1, so closing an end twice does
// nothing.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

// Follows the shell's convention: the exit code, or 128 plus the signal number for a killed child,
// so SIGKILL (9) gives 137. Any other state gives -1.
int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// Feeds the input and drains both outputs until the child closes them, then
// reaps it. A child that outlives the deadline is killed.
ChildResult collect(pid_t pid, Pipe& in, Pipe& out, Pipe& err, const std::string& input, int timeout_seconds) {
  ::signal(SIGPIPE, SIG_IGN);  // a child that stops reading must not kill the test
  // The parent's copies of the child's ends are closed here; otherwise the output pipes would
  // never report end of file.
  in.close_read();
  out.close_write();
  err.close_write();
  ChildResult result;
  std::size_t written = 0;
  // With no input, the child sees end of file at once. A closed end is -1, which poll skips.
  if (input.empty()) in.close_write();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  std::array<char, 65536> buffer;
  while (out.read >= 0 || err.read >= 0) {
    std::array<pollfd, 3> fds{{{out.read, POLLIN, 0}, {err.read, POLLIN, 0}, {in.write, POLLOUT, 0}}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Past the deadline the child is killed and the output read so far is kept; waitpid below then
    // reaps it.
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    // POLLERR or POLLHUP means the child has closed its input. The write then fails with EPIPE
    // rather than raising a signal, since SIGPIPE is ignored, and the end is closed.
    if (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) {
      ssize_t n = ::write(in.write, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0 || written == input.size()) in.close_write();
    }
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Pipe& source = i == 0 ? out : err;
      ssize_t n = ::read(source.read, buffer.data(), buffer.size());
      // End of file or a read error closes that output; the loop runs until both outputs are
      // closed.
      if (n <= 0) {
        source.close_read();
        continue;
      }
      (i == 0 ? result.out : result.err).append(buffer.data(), static_cast<std::size_t>(n));
    }
  }
  // Closed again in case the loop ended with input still unwritten, so a child that waits on its
  // input sees end of file.
  in.close_write();
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  result.status = decode_status(raw);
  // Every child's output is checked for registered secrets; a finding is reported as a test
  // failure, not thrown.
  expect_no_secrets(result.out, "a child's standard output");
  expect_no_secrets(result.err, "a child's standard error");
  return result;
}

// The dup2 copies are not close-on-exec, so an exec'd program keeps exactly descriptors 0 to 2
// from these pipes.
void wire_child(Pipe& in, Pipe& out, Pipe& err) {
  ::dup2(in.read, STDIN_FILENO);
  ::dup2(out.write, STDOUT_FILENO);
  ::dup2(err.write, STDERR_FILENO);
  // A forked child that is not replaced by exec keeps every descriptor; its
  // own copy of the input's write end would keep it from ever seeing the end
  // of its standard input.
  for (Pipe* pipe : {&in, &out, &err}) {
    pipe->close_read();
    pipe->close_write();
  }
}

struct Secret {
  std::string name;
  std::string value;
};

// One registry serves the whole process, and every access holds its mutex, so registering and
// searching can happen on different threads.
struct SecretRegistry {
  std::mutex mutex;
  std::vector<Secret> secrets;

  static SecretRegistry& instance() {
    static SecretRegistry registry;
    return registry;
  }
  void add(std::string_view name, std::string_view value) {
    std::lock_guard lock(mutex);
    // Both the value and its base64 text are stored under the name, so an encoded copy is found
    // too. Empty text is skipped, since find would match it in every string.
    for (std::string text : {std::string(value), base64(value)}) {
      if (!text.empty()) secrets.push_back({std::string(name), std::move(text)});
    }
  }
};

// The capability sets of the calling thread alone: the raw system calls, since
// the C library's wrappers (where there are any) would change every thread.
using CapabilitySets = std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3>;

// A header pid of 0 addresses the calling thread. Version 3 fills two sets: capabilities 0 to 31
// in sets[0] and 32 to 63 in sets[1].
CapabilitySets thread_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  CapabilitySets sets{};
  if (::syscall(SYS_capget, &header, sets.data()) != 0) throw std::runtime_error("capget failed");
  return sets;
}

void set_thread_capabilities(CapabilitySets sets) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  if (::syscall(SYS_capset, &header, sets.data()) != 0) throw std::runtime_error("capset failed");
}

// These are the capabilities that let a privileged process ignore file modes; all of them fall
// within sets[0].
constexpr unsigned kPermissionOverrides =
    (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);

}  // namespace

// Each fault gives its name, the error text expected, a wrapper that runs the write under the
// fault, and a function from old and new content to what the file should hold afterwards. The list
// is built once and shared.
const std::vector<FileFault>& file_faults() {
  static const std::vector<FileFault> faults{
      {"read-only file", "[Errno 13] Permission denied",
       [](const fs::path& file, const std::function<void()>& write) {
         // Gives the owner write permission back even if the write throws. It is destroyed after
         // as_a_user, so the capabilities are restored first.
         struct Restore {
           const fs::path& file;
           ~Restore() { fs::permissions(file, fs::perms::owner_write, fs::perm_options::add); }
         } restore{file};
         fs::permissions(file, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                         fs::perm_options::remove);
         // Without the override capabilities, even root is held to the file mode, so the write is
         // refused.
         const WithoutPermissionOverride as_a_user;
         write();
       },
       [](const std::string& old_content, const std::string&) { return old_content; }},
      {"full disk", "[Errno 27] File too large",
       [](const fs::path&, const std::function<void()>& write) {
         // With SIGXFSZ ignored, a write past 16 bytes fails with EFBIG instead of killing the
         // process, and the file keeps only its first 16 bytes.
         const FileSizeLimit full(16);
         write();
       },
       [](const std::string&, const std::string& new_content) { return new_content.substr(0, 16); }},
  };
  return faults;
}

// Standard base64 with '=' padding, three bytes to four digits. For "ab", take is 2 and the group
// is 0x616200; k from 0 to 2 gives "YWI" and k=3 gives '=', so the result is "YWI=".
std::string base64(std::string_view bytes) {
  static constexpr std::string_view kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t take = std::min<std::size_t>(3, bytes.size() - i);
    unsigned group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      group = group << 8 | (k < take ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    // A group of `take` bytes yields take+1 digits; the rest of its four are padding.
    for (std::size_t k = 0; k < 4; ++k) text += k <= take ? kDigits[group >> (18 - 6 * k) & 63] : '=';
  }
  return text;
}

std::string secret_canary(std::string_view name) {
  // Distinct per call, so a value seen can be told from one given elsewhere.
  static std::atomic<unsigned> counter{0};
  // Holds the marker, the name, the process id and a counter, so a leaked value shows which
  // variable and which process it came from.
  std::string value = std::string(kSecretMarker) + "-" + std::string(name) + "-" + std::to_string(::getpid()) + "-" +
                      std::to_string(counter++);
  // Registered before it is returned, so any output that carries it fails the check.
  register_secret(name, value);
  return value;
}

void register_secret(std::string_view name, std::string_view value) { SecretRegistry::instance().add(name, value); }

// Returns names in registration order, each once, even when several of its forms match.
std::vector<std::string> secrets_in(std::string_view text) {
  SecretRegistry& registry = SecretRegistry::instance();
  std::lock_guard lock(registry.mutex);
  std::vector<std::string> found;
  for (const Secret& secret : registry.secrets) {
    if (text.find(secret.value) == std::string_view::npos) continue;
    if (std::find(found.begin(), found.end(), secret.name) == found.end()) found.push_back(secret.name);
  }
  return found;
}

void expect_no_secrets(std::string_view text, std::string_view where) {
  for (const std::string& name : secrets_in(text)) ADD_FAILURE() << "the secret of " << name << " appears in " << where;
}

std::map<std::string, std::string> canary_environment() {
  std::map<std::string, std::string> env;
  for (const char* name : {"SUPABASE_ANON_KEY", "SUPABASE_ANON_KEY_EXTRA", "DRAVIN_ROLE_KEY", "DRAVIN_ROLE_KEY_EXTRA",
                           "SUPABASE_ACCESS_TOKEN", "FLY_API_TOKEN", "SOCKS_PASSWORD"}) {
    env[name] = secret_canary(name);
  }
  for (const char* name : {"MEDIATOR_CA_CERT", "MEDIATOR_CLIENT_CERT", "MEDIATOR_CLIENT_KEY", "MEDIATOR_SERVER_CERT",
                           "MEDIATOR_SERVER_KEY"}) {
    // These variables hold the canary encoded in base64. The registry stored that form too, so
    // finding either form counts as a leak.
    env[name] = base64(secret_canary(name));
  }
  return env;
}

// Clears only the effective bits of the override capabilities for this thread. They stay
// permitted, so the destructor can raise them again.
WithoutPermissionOverride::WithoutPermissionOverride() {
  CapabilitySets sets = thread_capabilities();
  saved_effective_ = sets[0].effective;
  sets[0].effective &= ~kPermissionOverrides;
  set_thread_capabilities(sets);
}

WithoutPermissionOverride::~WithoutPermissionOverride() {
  CapabilitySets sets = thread_capabilities();
  sets[0].effective = saved_effective_;
  set_thread_capabilities(sets);
}

// Lowers only the soft limit. Ignoring SIGXFSZ turns a write past the limit into an EFBIG error
// instead of a fatal signal; the destructor restores both the limit and the handler.
FileSizeLimit::FileSizeLimit(unsigned long bytes) {
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  saved_soft_ = limit.rlim_cur;
  saved_handler_ = ::signal(SIGXFSZ, SIG_IGN);
  limit.rlim_cur = bytes;
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("setrlimit failed");
}

FileSizeLimit::~FileSizeLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = saved_soft_;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  ::signal(SIGXFSZ, saved_handler_);
}

// The pid and the counter keep names apart across processes and calls. mkdtemp adds a random
// suffix and creates the folder with owner-only access.
TempDir::TempDir() {
  static std::atomic<int> counter{0};
  auto base = fs::path(quarn_vorare::util::temp_folder()) / ("qv-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::string pattern = base.string() + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

// Uses the error-code overloads throughout, so the destructor never throws and removes what it
// can.
TempDir::~TempDir() {
  std::error_code error;
  // Tests may leave folders without permissions; give them back first.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    // Symlinks are skipped, so no permissions are changed on a target outside the folder.
    if (it->is_directory(error) && !it->is_symlink(error)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
  }
  fs::remove_all(path_, error);
}

// Creates any missing parent folders, so `relative` may include subfolders.
fs::path TempDir::write(const std::string& relative, const std::string& content) const {
  fs::path file = path_ / relative;
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
  return file;
}

// Remembers the old value, if there is one; passing no value unsets the variable for the guard's
// lifetime.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) saved_ = old;
  if (value) ::setenv(name_.c_str(), value->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (saved_) ::setenv(name_.c_str(), saved_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

// PeerWork holds this gate shared while it runs, and run_in_child takes it exclusively around
// fork, so no PeerWork is in progress at the moment of forking.
std::shared_mutex& peer_work_gate() {
  static std::shared_mutex gate;
  return gate;
}

PeerWork::PeerWork() { peer_work_gate().lock_shared(); }
PeerWork::~PeerWork() { peer_work_gate().unlock_shared(); }

ChildResult run_in_child(const std::function<int()>& body, const std::string& input) {
  Pipe in, out, err;
  // Flushes stdio first; otherwise buffered output would be written by both processes.
  std::fflush(nullptr);
  std::unique_lock no_peer_at_work(peer_work_gate());
  pid_t pid = ::fork();
  // Only the parent unlocks; the child's copy of the gate stays locked.
  if (pid > 0) no_peer_at_work.unlock();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    wire_child(in, out, err);
    // Code under test may end the child with exit(). The leak check that a
    // sanitizer runs at exit would then walk the parent's threads, which a
    // forked copy does not have; end at once instead, as the body's end does.
    ::on_exit([](int status, void*) {
      std::fflush(nullptr);
      ::_exit(status);
    }, nullptr);
    // The status is 1 when the body throws.
    int status = 1;
    try {
      status = body();
    } catch (const std::exception& failure) {
      std::fprintf(stderr, "uncaught: %s\n", failure.what());
    }
    std::fflush(nullptr);
    ::_exit(status);
  }
  // The parent reads the child's output and waits for it to exit, for up to 120 s.
  return collect(pid, in, out, err, input, 120);
}

namespace {

// The argument and environment vectors of a program run; `text` owns what
// the pointers point at.
struct ExecVectors {
  std::vector<std::string> env_text;
  std::vector<char*> argv, envp;

  // argv points into run.args and envp into env_text, so both must outlive the exec. They are
  // built before the fork, so the child only has to call exec.
  explicit ExecVectors(const ProgramRun& run) {
    for (const auto& [key, value] : run.env) env_text.push_back(key + "=" + value);
    // A sanitized build's settings reach its programs too, so that their
    // reports land where the test run collects them.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
      const char* value = std::getenv(name);
      // A sanitizer variable is passed on only when the run does not set it itself.
      if (value != nullptr && !run.env.contains(name)) env_text.push_back(std::string(name) + "=" + value);
    }
    for (const auto& arg : run.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);
  }
};

// In the forked child, before exec: only calls that are safe after a fork.
[[noreturn]] void exec_child(const ProgramRun& run, ExecVectors& vectors) {
  // Exits with 126 when a setup step fails and 127 when exec fails, as shells do.
  if (run.cwd && ::chdir(run.cwd->c_str()) != 0) ::_exit(126);
  if (run.user) {
    // Supplementary groups go first and the uid last, because after setuid the process may no
    // longer be able to change its groups or gid.
    if (::setgroups(0, nullptr) != 0 || ::setgid(*run.user) != 0 || ::setuid(*run.user) != 0) ::_exit(126);
  }
  ::execve(vectors.argv[0], vectors.argv.data(), vectors.envp.data());
  ::_exit(127);
}

}  // namespace

// Runs the program on a 50 by 200 pseudo-terminal, which merges all its output into result.out.
// After each read, `react` gets all the output so far and the pid, and returns text to type, or an
// empty string for none. The loop ends when the child closes its side, on a read or write error,
// or at the deadline, when the child is killed.
ChildResult run_on_terminal(const ProgramRun& run, const std::function<std::string(std::string_view, int)>& react) {
  ExecVectors vectors(run);
  winsize size{};
  size.ws_row = 50;
  size.ws_col = 200;
  int terminal = -1;
  std::fflush(nullptr);
  pid_t pid = ::forkpty(&terminal, nullptr, nullptr, &size);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) exec_child(run, vectors);

  ChildResult result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(run.timeout_seconds);
  std::array<char, 65536> buffer;
  for (;;) {
    pollfd fd{terminal, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(&fd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    if (!(fd.revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = ::read(terminal, buffer.data(), buffer.size());
    if (n <= 0) break;  // EIO once the child's side is closed
    result.out.append(buffer.data(), static_cast<std::size_t>(n));
    if (!react) continue;
    const std::string typed = react(result.out, pid);
    if (!typed.empty() && ::write(terminal, typed.data(), typed.size()) < 0) break;
  }
  ::close(terminal);
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  result.status = decode_status(raw);
  expect_no_secrets(result.out, "a child's terminal");
  return result;
}

// Replays terminal output into text lines. Printable characters fill cells at a cursor, CR, LF, BS
// and TAB move the cursor, ESC [ ... K erases part of a line, and other escape sequences and
// control bytes are dropped. Trailing spaces are trimmed and trailing empty lines removed: "ab\rX"
// gives "Xb", and "abc\r\x1b[2K" gives no lines at all.
std::vector<std::string> terminal_screen(std::string_view bytes) {
  std::vector<std::vector<std::string>> rows(1);  // one character (its UTF-8 bytes) per cell
  std::size_t row = 0, column = 0;
  auto cells = [&]() -> std::vector<std::string>& {
    if (rows.size() <= row) rows.resize(row + 1);
    return rows[row];
  };
  auto erase = [&](std::size_t from, std::size_t to) {
    auto& line = cells();
    for (std::size_t c = from; c < std::min(to, line.size()); ++c) line[c] = " ";
  };
  for (std::size_t i = 0; i < bytes.size();) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte == 0x1b && i + 1 < bytes.size() && bytes[i + 1] == '[') {
      std::size_t end = i + 2;
      while (end < bytes.size() && !(bytes[end] >= 0x40 && bytes[end] <= 0x7e)) ++end;
      if (end >= bytes.size()) break;
      const std::string_view parameters = bytes.substr(i + 2, end - i - 2);
      if (bytes[end] == 'K') {
        if (parameters.empty() || parameters == "0") erase(column, SIZE_MAX);
        else if (parameters == "1") erase(0, column + 1);
        else if (parameters == "2") erase(0, SIZE_MAX);
      }
      i = end + 1;
    } else if (byte == 0x1b) {
      i += 2;
    } else if (byte == '\r') {
      column = 0, ++i;
    } else if (byte == '\n') {
      // LF only moves down a row; the column stays where it was until a CR.
      ++row, ++i;
    } else if (byte == '\b') {
      column -= column > 0 ? 1 : 0, ++i;
    } else if (byte == '\t') {
      // Moves to the next multiple of 8: column 3 goes to 8, and column 8 goes to 16.
      column = (column / 8 + 1) * 8, ++i;
    } else if (byte < 0x20 || byte == 0x7f) {
      ++i;
    } else {
      // The length comes from the UTF-8 lead byte, so a multi-byte character fills a single cell.
      std::size_t length = byte < 0x80 ? 1 : byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : 2;
      auto& line = cells();
      // Writing past the end of a line pads it with spaces.
      if (line.size() <= column) line.resize(column + 1, " ");
      line[column++] = std::string(bytes.substr(i, length));
      i += length;
    }
  }
  std::vector<std::string> screen;
  for (const auto& line : rows) {
    std::string text;
    for (const auto& cell : line) text += cell;
    // On an all-blank line, find_last_not_of gives npos, and npos + 1 wraps to 0, so the line
    // comes out empty.
    screen.push_back(text.substr(0, text.find_last_not_of(' ') + 1));
  }
  while (!screen.empty() && screen.back().empty()) screen.pop_back();
  return screen;
}

// Works like run_in_child, but execs the program with only the run's arguments and environment;
// the input and timeout come from the run.
ChildResult run_program(const ProgramRun& run) {
  ExecVectors vectors(run);
  Pipe in, out, err;
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    wire_child(in, out, err);
    exec_child(run, vectors);
  }
  return collect(pid, in, out, err, run.input, run.timeout_seconds);
}

fs::path bin_path(const std::string& program) {
  const char* other = std::getenv("QV_PROGRAM_DIR");
  // A non-empty QV_PROGRAM_DIR takes the place of the build folder's bin.
  return (other != nullptr && *other != '\0' ? fs::path(other) : fs::path(QV_BUILD_DIR) / "bin") / program;
}
fs::path lib_dir() { return fs::path(QV_BUILD_DIR) / "lib"; }
fs::path source_dir() { return QV_SOURCE_DIR; }

std::map<std::string, std::string> current_env() {
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    auto equals = text.find('=');
    // Splits at the first '=', so values may themselves contain '='; entries without one are
    // skipped.
    if (equals != std::string::npos) env[text.substr(0, equals)] = text.substr(equals + 1);
  }
  return env;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace qv_test
