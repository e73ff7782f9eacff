#include "quarn_vorare/util/terminal.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "quarn_vorare/util/errors.hpp"
#include "quarn_vorare/util/utf8.hpp"

namespace quarn_vorare::util {
namespace {

using namespace std::chrono_literals;

// Turning the terminal's line wrap off while the line is drawn keeps a status
// text wider than the terminal on one row, the row the erase clears.
constexpr std::string_view kDrawStart = "\x1b[?7l\r";
constexpr std::string_view kDrawEnd = "\x1b[K\x1b[?7h";
constexpr std::string_view kErase = "\r\x1b[2K";

// How long the process's end waits for the output lock, and how long it lets
// its own last writes take before it ends regardless: a write into a full
// pipe that nobody reads would otherwise keep it for as long as that reader
// keeps the pipe open.
constexpr auto kLockWait = 100ms;
constexpr auto kEndLimit = 500ms;

struct Screen {
  std::timed_mutex mutex;
  std::FILE* status_stream = nullptr;  // where the status line shows, if it does

  // With the mutex held.
  void clear() {
    if (status_stream == nullptr) return;
    std::fwrite(kErase.data(), 1, kErase.size(), status_stream);
    std::fflush(status_stream);
    status_stream = nullptr;
  }
};

// Never destroyed: a status line may still be taken off while the process
// ends and static objects go.
Screen& screen() {
  static Screen* const shared = new Screen;
  return *shared;
}

bool put(std::FILE* stream, std::string_view text) {
  const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  return std::fflush(stream) == 0 && written;
}

// Past the file's buffer and its lock, which a blocked writer holds.
void put_directly(std::FILE* stream, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(::fileno(stream), text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

[[noreturn]] void end_by(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t only;
  ::sigemptyset(&only);
  ::sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);  // not reached: the default action of the signals used here ends the process
}

// Takes the screen for the process's last output, or gives up after a short
// wait; from then on the process ends within kEndLimit, however its own last
// writes fare, by `end`.
template <class End>
bool take_screen_for_the_end(End end) {
  std::thread([end] {
    std::this_thread::sleep_for(kEndLimit);
    end();
  }).detach();
  Screen& shared = screen();
  if (!shared.mutex.try_lock_for(kLockWait)) return false;
  shared.clear();  // the lock stays held: nothing else reaches the screen
  return true;
}

}  // namespace

bool write_output(std::FILE* stream, std::string_view text) {
  Screen& shared = screen();
  std::lock_guard lock(shared.mutex);
  shared.clear();
  return put(stream, text);
}

void write_output_or_raise(std::FILE* stream, std::string_view text) {
  errno = 0;
  if (write_output(stream, text)) return;
  raise_output_error(errno != 0 ? errno : EIO);
}

void raise_output_error(int error) {
  throw OSError("[Errno " + std::to_string(error) + "] " + std::strerror(error));
}

bool is_terminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

std::string shown_on(std::FILE* stream, std::string_view text) {
  return is_terminal(stream) ? show_controls(text) : std::string(text);
}

void draw_status_line(std::FILE* stream, std::string_view text) {
  Screen& shared = screen();
  std::lock_guard lock(shared.mutex);
  put(stream, std::string(kDrawStart) + std::string(text) + std::string(kDrawEnd));
  shared.status_stream = stream;
}

void clear_status_line() {
  Screen& shared = screen();
  std::lock_guard lock(shared.mutex);
  shared.clear();
}

void write_output_and_exit(std::FILE* stream, std::string_view text, int status) {
  if (take_screen_for_the_end([status] { ::_exit(status); })) put(stream, text);
  else put_directly(stream, text);
  ::_exit(status);
}

void clear_status_line_and_raise(int signal) {
  take_screen_for_the_end([signal] { end_by(signal); });
  end_by(signal);
}

}  // namespace quarn_vorare::util
