/*
 * Renders bracket markup such as "[bold red]x[/]" as text, adding ANSI styles only when the
 * console writes to a terminal that draws. parse_markup splits markup into pieces, each tagged
 * with the codes of the styles open at that point, and paint wraps the styled ones; tables and
 * visible_width use the same pieces. Status runs a spinner thread that redraws one status line
 * every 80 ms until stopped. A process-wide record of the showing status lets an exit handler stop
 * it before the process ends.
 */
#include "quarn_vorare/util/console.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>
#include <utility>

#include "quarn_vorare/util/terminal.hpp"
#include "quarn_vorare/util/utf8.hpp"

namespace quarn_vorare::util {
namespace {

// One word of a style: a colour name, bold, or an rgb triple.
std::string word_code(std::string_view word) {
  // Allowed words are bold, red, green, yellow, or rgb(r,g,b) with no spaces and each part at most
  // 255: "rgb(10,20,30)" gives "38;2;10;20;30", and "rgb(300,0,0)" gives nothing.
  static const std::regex rgb(R"(rgb\((\d{1,3}),(\d{1,3}),(\d{1,3})\))");
  if (word == "bold") return "1";
  if (word == "red") return "31";
  if (word == "green") return "32";
  if (word == "yellow") return "33";
  std::cmatch match;
  const std::string text(word);
  if (std::regex_match(text.c_str(), match, rgb)) {
    for (int i = 1; i <= 3; ++i) {
      if (std::stoi(match[i].str()) > 255) return {};
    }
    return "38;2;" + match[1].str() + ";" + match[2].str() + ";" + match[3].str();
  }
  return {};
}

// ANSI codes of a style text, or nothing when it is not a style.
std::optional<std::string> style_codes(std::string_view style) {
  std::string codes;
  std::size_t start = 0;
  // Because start may reach the size, an empty style, a trailing space or a double space yields an
  // empty word that is not a style, so "[]" and "[red ]" stay as text; "bold red" gives "1;31".
  while (start <= style.size()) {
    std::size_t end = std::min(style.find(' ', start), style.size());
    std::string code = word_code(style.substr(start, end - start));
    if (code.empty()) return std::nullopt;
    codes += (codes.empty() ? "" : ";") + code;
    start = end + 1;
  }
  return codes;
}

struct Piece {
  std::string text;
  std::string codes;  // combined codes of the open styles
};

std::vector<Piece> parse_markup(std::string_view markup) {
  std::vector<Piece> pieces;
  std::vector<std::pair<std::string, std::string>> open;  // style, codes
  auto current_codes = [&] {
    std::string codes;
    for (const auto& [style, code] : open) codes += (codes.empty() ? "" : ";") + code;
    return codes;
  };
  auto emit = [&](std::string_view text) {
    if (text.empty()) return;
    std::string codes = current_codes();
    // Adjacent text under the same open styles joins one piece, so literal tags emitted separately
    // do not split it.
    if (!pieces.empty() && pieces.back().codes == codes) pieces.back().text += text;
    else pieces.push_back({std::string(text), codes});
  };
  std::size_t i = 0;
  while (i < markup.size()) {
    std::size_t open_at = markup.find('[', i);
    if (open_at == std::string_view::npos) {
      emit(markup.substr(i));
      break;
    }
    emit(markup.substr(i, open_at - i));
    std::size_t close_at = markup.find(']', open_at + 1);
    if (close_at == std::string_view::npos) {
      // An unclosed "[" makes the rest of the markup plain text.
      emit(markup.substr(open_at));
      break;
    }
    std::string_view tag = markup.substr(open_at + 1, close_at - open_at - 1);
    if (tag.starts_with('/')) {
      std::string_view name = tag.substr(1);
      auto match = std::find_if(open.rbegin(), open.rend(), [&](const auto& entry) { return entry.first == name; });
      // "[/]" closes the newest open style, and "[/red]" closes the newest red even when styles
      // opened after it. A closing tag that matches nothing, including "[/]" with nothing open,
      // stays as text.
      if (name.empty() && !open.empty()) {
        open.pop_back();
      } else if (match != open.rend()) {
        // std::next(match).base() is the forward iterator to the element that match points at.
        open.erase(std::next(match).base());
      } else {
        emit(markup.substr(open_at, close_at - open_at + 1));
      }
    } else if (auto codes = style_codes(tag)) {
      open.emplace_back(std::string(tag), *codes);
    } else {
      // For a tag that is not a style, only the "[" is text and scanning resumes after it, so
      // "[[red]x" shows "[" and then a red x.
      emit(markup.substr(open_at, 1));
      i = open_at + 1;
      continue;
    }
    i = close_at + 1;
  }
  return pieces;
}

// The pieces as they show: with their ANSI styles when colours are on.
std::string paint(const std::vector<Piece>& pieces, bool colours) {
  std::string text;
  for (const auto& piece : pieces) {
    // Each styled piece ends with a reset, so no style runs past its piece; nested styles are sent
    // combined, such as "1;31".
    if (colours && !piece.codes.empty()) text += "\x1b[" + piece.codes + "m" + piece.text + "\x1b[0m";
    else text += piece.text;
  }
  return text;
}

constexpr std::array<std::string_view, 10> kFrames{"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr std::chrono::milliseconds kFrameTime{80};

// The status line that shows now, stopped when the process ends by exit()
// while it runs (a command that ends the program itself), so that no spinner
// thread draws while the process goes.
struct ShowingStatus {
  std::mutex mutex;
  Status* status = nullptr;
};

ShowingStatus& showing() {
  // The object is never deleted, so the exit handler can still lock it whatever order statics are
  // destroyed in.
  static ShowingStatus* const shared = new ShowingStatus;  // used while the process ends
  return *shared;
}

void stop_showing_status() {
  Status* status = nullptr;
  {
    std::lock_guard lock(showing().mutex);
    status = std::exchange(showing().status, nullptr);
  }
  // stop is called only after the lock is released, because stop locks this mutex itself when it
  // ends.
  if (status != nullptr) status->stop();
}

std::string repeat(std::string_view unit, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += unit;
  return text;
}

// A terminal without a type, or of the type that stands for one without
// cursor control or colours.
bool term_draws() {
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
}

}  // namespace

Console::Console(std::FILE* stream) : Console(stream, util::is_terminal(stream), term_draws()) {}

Console::Console(std::FILE* stream, bool terminal, bool styled)
    : stream_(stream), terminal_(terminal), styled_(terminal && styled) {}

std::string Console::render(std::string_view markup) const { return paint(parse_markup(markup), styled_); }

void Console::print(std::string_view markup) { write(render(markup) + "\n"); }

void Console::write(std::string_view text) { write_output_or_raise(stream_, text); }

Status::Status(Console& console, std::string markup) : console_(console), text_(console.render(markup)) {
  // Without styles nothing is drawn and no thread starts; running_ stays false, so stop returns at
  // once.
  if (!console_.is_styled()) return;
  // Registers the exit handler once per process, when the first styled status starts.
  static const bool stopped_at_exit = std::atexit(stop_showing_status) == 0;
  (void)stopped_at_exit;
  {
    std::lock_guard lock(showing().mutex);
    // Only the newest status is recorded; one started while another shows replaces it here.
    showing().status = this;
  }
  // running_ is set before the thread starts, so spin's first wait does not end at once.
  running_ = true;
  // The first frame shows at once, before the work it stands for starts.
  draw_status_line(console_.stream_, std::string(kFrames[0]) + " " + text_);
  spinner_ = std::thread([this] { spin(); });
}

Status::~Status() { stop(); }

void Status::spin() {
  std::unique_lock lock(wake_mutex_);
  // wait_for returns true only once running_ is false; each 80 ms timeout draws the next of the
  // ten frames, cycling by frame % 10.
  for (std::size_t frame = 1; !wake_.wait_for(lock, kFrameTime, [this] { return !running_; }); ++frame) {
    draw_status_line(console_.stream_, std::string(kFrames[frame % kFrames.size()]) + " " + text_);
  }
}

void Status::stop() {
  {
    std::lock_guard lock(wake_mutex_);
    // The exchange under the lock lets only the first caller, either the destructor or the exit
    // handler, do the stopping.
    if (!running_.exchange(false)) return;
  }
  wake_.notify_all();
  spinner_.join();
  clear_status_line();
  std::lock_guard lock(showing().mutex);
  // The record is cleared only if it still names this status, so a newer one stays recorded.
  if (showing().status == this) showing().status = nullptr;
}

TableCell TableCell::markup(std::string markup) {
  TableCell cell(std::move(markup));
  cell.is_markup = true;
  return cell;
}

Table::Table(std::vector<std::string> headers) : headers_(std::move(headers)) {}

void Table::add_row(std::vector<TableCell> cells) {
  // Pads missing cells with empty text or drops extra ones, so three headers and one cell give two
  // empty cells.
  cells.resize(headers_.size(), TableCell(std::string()));
  rows_.push_back(std::move(cells));
}

std::string Table::render(const Console& console) const {
  // Each cell as it shows, with its width in terminal columns.
  struct Shown {
    std::string text;
    std::size_t width;
  };
  const bool colours = console.is_styled();
  auto show = [&](const TableCell& cell) -> Shown {
    // Markup cells are measured without their tags, so widths match what shows.
    if (cell.is_markup) return {console.render(cell.content), visible_width(cell.content)};
    // Plain cells pass through show_controls only when the output is a terminal, and their width
    // is measured on the text as shown.
    std::string text = console.is_terminal() ? show_controls(cell.content) : cell.content;
    const std::size_t width = utf8_display_width(text);
    return {std::move(text), width};
  };
  std::vector<Shown> header;
  for (const auto& text : headers_) header.push_back({paint({{text, "1"}}, colours), utf8_display_width(text)});
  std::vector<std::vector<Shown>> body;
  for (const auto& row : rows_) {
    auto& cells = body.emplace_back();
    for (const auto& cell : row) cells.push_back(show(cell));
  }

  std::vector<std::size_t> widths;
  for (const auto& cell : header) widths.push_back(cell.width);
  for (const auto& cells : body) {
    // Every row has one cell per header, so indexing stays in range; each column is as wide as its
    // widest cell.
    for (std::size_t c = 0; c < cells.size(); ++c) widths[c] = std::max(widths[c], cells[c].width);
  }
  auto rule = [&](std::string_view left, std::string_view middle, std::string_view right) {
    std::string line(left);
    // Each column takes its width plus two for the space on each side of a cell, so width 5 gives
    // seven "─".
    for (std::size_t c = 0; c < widths.size(); ++c) line += repeat("─", widths[c] + 2) + std::string(c + 1 < widths.size() ? middle : right);
    return line + "\n";
  };
  auto row_line = [&](const std::vector<Shown>& cells) {
    std::string line = "│";
    for (std::size_t c = 0; c < cells.size(); ++c) {
      line += " " + cells[c].text + std::string(widths[c] - cells[c].width, ' ') + " │";
    }
    return line + "\n";
  };
  std::string text = rule("┌", "┬", "┐") + row_line(header) + rule("├", "┼", "┤");
  for (const auto& cells : body) text += row_line(cells);
  return text + rule("└", "┴", "┘");
}

std::size_t visible_width(std::string_view markup) {
  std::size_t width = 0;
  // Only the text pieces count, so "[red]ab[/]" measures 2.
  for (const auto& piece : parse_markup(markup)) width += utf8_display_width(piece.text);
  return width;
}

}  // namespace quarn_vorare::util
