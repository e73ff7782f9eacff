// The terminal renderer of the operator tool: lines with colour markup, a
// transient spinner line and boxed tables, written to one stream (standard
// error). Colours and the spinner appear only on a terminal that can show
// them (TERM set and not "dumb"); text cells show their control characters
// visibly on any terminal.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quarn_vorare::util {

// Markup: "[style]text[/style]" shows text in that style. Styles are green,
// red, yellow, bold, "bold green" and "rgb(r,g,b)"; "[/]" closes the newest
// open style. Brackets around anything else are plain text.
class Console {
 public:
  // Looks at the stream and at TERM.
  explicit Console(std::FILE* stream);
  // `styled`: colours and the status line are drawn (a terminal only).
  Console(std::FILE* stream, bool terminal, bool styled);

  // Writes the rendered markup and a line end. Both fail with OSError when
  // the text cannot be written.
  void print(std::string_view markup);
  // Writes text that is already rendered, a showing status line taken off
  // the terminal first.
  void write(std::string_view text);
  bool is_terminal() const { return terminal_; }
  bool is_styled() const { return styled_; }

  // The markup as it shows: with ANSI styles when styled, else without the
  // tags.
  std::string render(std::string_view markup) const;

 private:
  friend class Status;
  std::FILE* stream_;
  bool terminal_;
  bool styled_;
};

// A transient status line with a spinner, shown while the object lives and
// removed when it goes, and when the process ends by exit() meanwhile.
// Output written meanwhile takes it off the terminal first; the spinner's
// next frame draws it again below. Prints nothing unless the console is
// styled.
class Status {
 public:
  Status(Console& console, std::string markup);
  ~Status();
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;
  // Removes the line now (idempotent).
  void stop();

 private:
  void spin();

  Console& console_;
  std::string text_;
  std::atomic<bool> running_{false};
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  std::thread spinner_;
};

// One cell of a table: text shown as it stands (the default: data may hold
// brackets of its own; on a terminal its control characters show visibly),
// or console markup.
struct TableCell {
  // Implicit: plain text is what most cells hold.
  TableCell(std::string text) : content(std::move(text)) {}
  TableCell(const char* text) : content(text) {}
  static TableCell markup(std::string markup);

  std::string content;
  bool is_markup = false;
};

// A table drawn with light single lines and square corners, a rule under the
// header row and none between body rows. Headers are plain text, in bold.
// Columns are as wide as their widest cell in terminal columns, as shown.
class Table {
 public:
  explicit Table(std::vector<std::string> headers);
  void add_row(std::vector<TableCell> cells);
  // The table's lines as they show on the console.
  std::string render(const Console& console) const;

 private:
  std::vector<std::string> headers_;
  std::vector<std::vector<TableCell>> rows_;
};

// Visible width of markup in terminal columns, without the tags
// (utf8_display_width of what shows).
std::size_t visible_width(std::string_view markup);

}  // namespace quarn_vorare::util
