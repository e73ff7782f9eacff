/*
 * Runs a private Docker Engine for the tests under a guardian shell script. The constructor makes
 * a temporary folder, forks a shell that runs the script in its own session with two pipes, and
 * waits for "started". It then pings the engine until it answers and imports the busybox tarball
 * as an image. guardian_input_ and guardian_output_ are the state that stop shares with the
 * constructor and the destructor. Closing the input pipe tells the guardian to shut everything
 * down, and reading its output waits until it reports "stopped" or exits.
 */
#include "dockerd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarn_vorare/util/errors.hpp"

namespace qv_test {

using quarn_vorare::orchestrate::adapter::DockerEngineClient;
using quarn_vorare::orchestrate::adapter::EngineEndpoint;

namespace {

// Runs detached from the test process (its parent shell exits at once), so
// that whatever ends the test process, even a kill of its process tree, the
// guardian sees its input close and cleans up: engine stopped, its leftover
// processes killed, its mounts undone, its folder removed. Leftover
// processes are those naming the engine's folder, so the engine's extra
// arguments ("$@") name nothing inside it.
constexpr const char* kGuardian = R"sh(
D="$QV_DOCKERD_DIR"
# A background list would read /dev/null; keep the test process's pipe.
exec 3<&0
mkdir -p "$D/rootfs/bin" && cp /bin/busybox "$D/rootfs/bin/busybox" && ln -s busybox "$D/rootfs/bin/sh" &&
  tar -C "$D/rootfs" -cf "$D/rootfs.tar" . || { rm -rf "$D"; exit 1; }
(
  dockerd --data-root "$D/data" --exec-root "$D/exec" --pidfile "$D/docker.pid" -H "unix://$D/docker.sock" \
    --iptables=false --ip6tables=false --bridge=none "$@" </dev/null >"$D/dockerd.log" 2>&1 3<&- &
  pid=$!
  echo started
  cat <&3 >/dev/null
  kill -TERM "$pid" 2>/dev/null
  i=0
  while kill -0 "$pid" 2>/dev/null && [ "$i" -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  for p in /proc/[0-9]*; do
    grep -qF "$D/" "$p/cmdline" 2>/dev/null && kill -KILL "${p#/proc/}" 2>/dev/null
  done
  awk -v d="$D/" 'index($5, d) == 1 { print $5 }' /proc/self/mountinfo | sort -r |
    while read -r m; do umount -l "$m"; done
  rm -rf "$D"
  echo stopped
) &
)sh";

// Start is bounded at 30 s. The stop wait also covers the guardian's own wait of up to 300 × 0.1 s
// = 30 s for the engine to exit after SIGTERM, plus its cleanup.
constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr int kStopTimeoutMs = 60000;

// Reads one byte per poll and returns the text so far on a timeout, on end of file or on a read
// error. The timeout applies to each byte, not to the whole line.
std::string read_line(int fd, int timeout_ms) {
  std::string line;
  char c;
  pollfd ready{fd, POLLIN, 0};
  while (::poll(&ready, 1, timeout_ms) > 0 && ::read(fd, &c, 1) == 1) {
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

Dockerd::Dockerd(const std::vector<std::string>& extra_args) {
  // mkdtemp replaces the XXXXXX in the array itself, so folder holds the real path afterwards.
  char folder[] = "/tmp/qv-dockerd-XXXXXX";
  if (::mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp failed");
  folder_ = folder;
  int input[2], output[2];
  // With close-on-exec, the shell keeps only the descriptors that dup2 gives it as stdin and
  // stdout. If it also held the write end of its own input, it would never see end of file.
  if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::string folder_variable = "QV_DOCKERD_DIR=" + folder_;
  // QV_DOCKERD_DIR comes first, ahead of the inherited environment; the script reads it as D.
  std::vector<char*> env{folder_variable.data()};
  for (char** entry = environ; *entry != nullptr; ++entry) env.push_back(*entry);
  env.push_back(nullptr);
  // The trailing "sh" becomes $0, so extra_args arrive as $1… and reach dockerd through "$@".
  std::vector<const char*> argv{"sh", "-c", kGuardian, "sh"};
  for (const std::string& arg : extra_args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  // The child takes the pipe ends as stdin and stdout, then calls setsid so that signals sent to
  // the test's process group do not reach it.
  pid_t shell = ::fork();
  if (shell == 0) {
    ::dup2(input[0], 0);
    ::dup2(output[1], 1);
    ::setsid();
    ::execve("/bin/sh", const_cast<char* const*>(argv.data()), env.data());
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(output[1]);
  guardian_input_ = input[1];
  guardian_output_ = output[0];
  int status = 0;
  ::waitpid(shell, &status, 0);
  // If building the root filesystem fails, the script exits without echoing. read_line then
  // returns early, and the guardian's half-built folder is already gone.
  if (read_line(guardian_output_, 10000) != "started") {
    stop();
    throw std::runtime_error("the dockerd guardian did not start");
  }
  try {
    wait_until_up();
    // fromSrc "-" makes the engine take the image filesystem from the request body, which here is
    // the tar built by the guardian.
    client().request("POST", "/images/create", {{"fromSrc", "-"}, {"repo", "quarn-vorare"}, {"tag", "latest"}},
                     file_text(folder_ + "/rootfs.tar"), "application/x-tar");
  } catch (...) {
    stop();
    throw;
  }
}

// Any library error from the ping counts as "not yet up", and it is retried every 50 ms. After 30
// s the failure carries the engine's log.
void Dockerd::wait_until_up() const {
  DockerEngineClient engine = client();
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  for (;;) {
    try {
      engine.request("GET", "/_ping");
      return;
    } catch (const quarn_vorare::util::Error&) {
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("dockerd did not come up:\n" + file_text(folder_ + "/dockerd.log"));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

Dockerd::~Dockerd() { stop(); }

DockerEngineClient Dockerd::client() const {
  return DockerEngineClient(EngineEndpoint{host(), folder_ + "/docker.sock", "http://localhost", std::nullopt});
}

void Dockerd::remove_all_containers() const {
  DockerEngineClient engine = client();
  // all=1 lists stopped containers as well as running ones.
  for (const auto& entry : nlohmann::json::parse(engine.request("GET", "/containers/json", {{"all", "1"}}))) {
    engine.remove_container(entry.at("Id").get<std::string>(), true);
  }
}

void Dockerd::stop() {
  // Once the input is closed, guardian_input_ is -1, so a second call does nothing. This matters
  // because the constructor's failure paths call stop themselves.
  if (guardian_input_ < 0) return;
  // Removed by force they stop at once; left running, the engine would wait
  // for each to stop at its shutdown.
  try {
    remove_all_containers();
  } catch (const std::exception&) {
    // The guardian still stops the engine.
  }
  ::close(guardian_input_);
  guardian_input_ = -1;
  // Waits for the guardian's "stopped" line, or for the pipe to close if it dies first.
  read_line(guardian_output_, kStopTimeoutMs);
  ::close(guardian_output_);
}

}  // namespace qv_test
