#include "quarn_vorare/util/terminal.hpp"

#include <unistd.h>

#include <mutex>
#include <string>

namespace quarn_vorare::util {
namespace {

// Turning the terminal's line wrap off while the line is drawn keeps a status
// text wider than the terminal on one row, the row the erase clears.
constexpr std::string_view kDrawStart = "\x1b[?7l\r";
constexpr std::string_view kDrawEnd = "\x1b[K\x1b[?7h";
constexpr std::string_view kErase = "\r\x1b[2K";

struct Screen {
  std::mutex mutex;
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

}  // namespace

bool write_output(std::FILE* stream, std::string_view text) {
  Screen& shared = screen();
  std::lock_guard lock(shared.mutex);
  shared.clear();
  return put(stream, text);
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
  Screen& shared = screen();
  shared.mutex.lock();  // held until the end: nothing else reaches the screen
  shared.clear();
  put(stream, text);
  ::_exit(status);
}

}  // namespace quarn_vorare::util
