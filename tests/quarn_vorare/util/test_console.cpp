/*
 * Tests the console markup renderer, the boxed Table and the animated Status line. render turns
 * [style]...[/style] markup into plain text or into ANSI-coloured text, depending on how the
 * Console was built, and leaves any bracket text it does not recognise as literal. Tables size
 * their columns by display width and interpret markup only in TableCell::markup cells. Status
 * draws a spinner line on the console, clears it before other output appears, and erases it when
 * destroyed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "quarn_vorare/util/console.hpp"
#include "quarn_vorare/util/logging.hpp"
#include "support/support.hpp"

namespace qv = quarn_vorare::util;

namespace {

// One markup input with its expected plain and coloured renderings.
struct MarkupCase {
  const char* markup;
  const char* plain;
  const char* coloured;
};

}  // namespace

TEST(Console, RendersKnownStylesAndKeepsOtherBracketsAsText) {
  // A style opened inside another combines both codes (31;1), and closing it re-applies the outer
  // style; a bare [/] closes the innermost one. A stray closer, an out-of-range rgb component or
  // an unclosed bracket stays literal.
  const MarkupCase cases[] = {
      {"[green]●[/green]", "●", "\x1b[32m●\x1b[0m"},
      {"[bold green]Running read...[/bold green]", "Running read...", "\x1b[1;32mRunning read...\x1b[0m"},
      {"[rgb(255,128,0)]●[/rgb(255,128,0)]", "●", "\x1b[38;2;255;128;0m●\x1b[0m"},
      {"\n[yellow]KeyboardInterrupt: Operation cancelled by user.[/yellow]",
       "\nKeyboardInterrupt: Operation cancelled by user.",
       "\n\x1b[33mKeyboardInterrupt: Operation cancelled by user.\x1b[0m"},
      {"Failure: [boom], exception ['ValueError: x']", "Failure: [boom], exception ['ValueError: x']",
       "Failure: [boom], exception ['ValueError: x']"},
      {"a [red]b [bold]c[/] d[/red] e", "a b c d e", "a \x1b[31mb \x1b[0m\x1b[31;1mc\x1b[0m\x1b[31m d\x1b[0m e"},
      {"[/green] stray close", "[/green] stray close", "[/green] stray close"},
      {"[rgb(300,0,0)]x", "[rgb(300,0,0)]x", "[rgb(300,0,0)]x"},
      {"unclosed [green", "unclosed [green", "unclosed [green"},
  };
  qv::Console plain(stderr, false, false);
  qv::Console coloured(stderr, true, true);
  for (const auto& c : cases) {
    EXPECT_EQ(plain.render(c.markup), c.plain) << c.markup;
    EXPECT_EQ(coloured.render(c.markup), c.coloured) << c.markup;
  }
}

TEST(Console, TableHasLightSquareLinesAndOneHeaderRule) {
  qv::Console plain(stderr, false, false);
  // Each column is as wide as its widest cell plus one space on each side. The second row's empty
  // first cell is padded to the full width.
  qv::Table table({"esco", "serial", "signal"});
  table.add_row({"bexo", "VRM0123456789", qv::TableCell::markup("[rgb(255,0,0)]●[/rgb(255,0,0)]")});
  table.add_row({"", "VRM1", qv::TableCell::markup("[green]●[/green]")});
  EXPECT_EQ(table.render(plain),
            "┌──────┬───────────────┬────────┐\n"
            "│ esco │ serial        │ signal │\n"
            "├──────┼───────────────┼────────┤\n"
            "│ bexo │ VRM0123456789 │ ●      │\n"
            "│      │ VRM1          │ ●      │\n"
            "└──────┴───────────────┴────────┘\n");
  // A table with no rows still draws its header rule.
  EXPECT_EQ(qv::Table({"a"}).render(plain), "┌───┐\n│ a │\n├───┤\n└───┘\n");
}

TEST(Console, TableShowsTextCellsLiterallyAndOnlyMarkupCellsAsMarkup) {
  qv::Console plain(stderr, false, false);
  qv::Console coloured(stderr, true, true);
  qv::Table table({"name", "health"});
  // The first cell is plain text, so its brackets are printed as they are; only the markup cell is
  // interpreted.
  table.add_row({"Flat [red]3[/red]", qv::TableCell::markup("[red]●[/red]")});
  EXPECT_EQ(table.render(plain),
            "┌───────────────────┬────────┐\n"
            "│ name              │ health │\n"
            "├───────────────────┼────────┤\n"
            "│ Flat [red]3[/red] │ ●      │\n"
            "└───────────────────┴────────┘\n");
  // In colour the headers are bold and the markup cell is red. Padding still follows visible
  // width, so the frame lines up exactly as in the plain render.
  EXPECT_EQ(table.render(coloured),
            "┌───────────────────┬────────┐\n"
            "│ \x1b[1mname\x1b[0m              │ \x1b[1mhealth\x1b[0m │\n"
            "├───────────────────┼────────┤\n"
            "│ Flat [red]3[/red] │ \x1b[31m●\x1b[0m      │\n"
            "└───────────────────┴────────┘\n");
}

// Every line of the frame must end in the same terminal column: wide
// characters take two columns, combining marks none.
TEST(Console, TableColumnsAreSizedByDisplayWidth) {
  qv::Console plain(stderr, false, false);
  qv::Table table({"name", "feeder"});
  // Each of the five wide characters takes two columns, so this cell is 10 wide and sets the width
  // of the column.
  table.add_row({"東京タワー", "x"});
  // The combining mark adds no width, so this cell is 8 columns wide. 中 is 2 columns against the 6
  // of the feeder header.
  table.add_row({"Cafe\xcc\x81 [b]", "中"});
  table.add_row({"", "abc"});
  EXPECT_EQ(table.render(plain),
            "┌────────────┬────────┐\n"
            "│ name       │ feeder │\n"
            "├────────────┼────────┤\n"
            "│ 東京タワー │ x      │\n"
            "│ Cafe\xcc\x81 [b]   │ 中     │\n"
            "│            │ abc    │\n"
            "└────────────┴────────┘\n");
  // Markup is stripped before measuring: 中 counts 2, the space 1 and é 1, which gives 4.
  EXPECT_EQ(qv::visible_width("[green]中[/green] é"), 4u);
}

TEST(Console, StatusLineIsSilentOffATerminal) {
  // A temporary file with both console flags false, on which Status must write nothing at all.
  std::FILE* sink = std::tmpfile();
  {
    qv::Console console(sink, false, false);
    qv::Status status(console, "[bold green]Running csq...[/bold green]");
    console.print("inside");
  }
  // Status and Console have already ended in the inner scope, so everything they write is in the
  // file before it is read back.
  std::rewind(sink);
  char buffer[64] = {};
  std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, sink);
  std::fclose(sink);
  EXPECT_EQ(std::string(buffer, n), "inside\n");
}

namespace {

// Flushes buffered output before rewinding, so nothing pending is missed. Reading to the end
// leaves the position there for later writes.
std::string contents(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  return text;
}

}  // namespace

// A console that takes its stream for a terminal: the status line's bytes are
// written, and the screen they make can be read back.
TEST(Console, StatusLineShowsAtOnceAndIsGoneBeforeOtherOutput) {
  std::FILE* sink = std::tmpfile();
  {
    qv::Console console(sink, true, true);
    qv::Status status(console, "[bold green]Running csq...[/bold green]");
    // The first frame is written as soon as Status is constructed, with line wrapping turned off
    // around it.
    EXPECT_EQ(contents(sink), "\x1b[?7l\r⠋ \x1b[1;32mRunning csq...\x1b[0m\x1b[K\x1b[?7h");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // frames go on
    console.print("[green]inside[/green]");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // drawn again below
    console.print("second");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // and again, then erased at the end
  }
  const std::string bytes = contents(sink);
  std::fclose(sink);
  // A later spinner frame shows that the animation advanced during the sleeps.
  EXPECT_NE(bytes.find("⠙"), std::string::npos) << bytes;
  // Printing first clears the status line and then writes the printed line.
  EXPECT_NE(bytes.find("\r\x1b[2K\x1b[32minside\x1b[0m\n"), std::string::npos) << bytes;
  // Destroying the Status leaves the line erased.
  EXPECT_TRUE(bytes.ends_with("\r\x1b[2K")) << bytes;
  // terminal_screen replays the bytes; only the printed lines remain, with no status text left.
  EXPECT_EQ(qv_test::terminal_screen(bytes), (std::vector<std::string>{"inside", "second"})) << bytes;
}

// Log lines written while the line shows stand clean as well. (A process
// that ends by exit() meanwhile is tried on the tavik program: its failed
// env_set.)
TEST(Console, LogLinesLeaveNoStatusText) {
  // Runs in a child so that the real stderr can be captured and compared.
  auto result = qv_test::run_in_child([] {
    qv::Console console(stderr, true, true);
    qv::Status status(console, "[bold green]Running env_set...[/bold green]");
    qv::standard_logger::error("ERROR: Configuration file does not exist: /x");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return 0;
  });
  EXPECT_EQ(result.status, 0);
  // The status line was drawn, yet the final screen holds only the log line.
  EXPECT_NE(result.err.find("Running env_set..."), std::string::npos) << result.err;
  EXPECT_TRUE(result.err.ends_with("\r\x1b[2K")) << result.err;
  EXPECT_EQ(qv_test::terminal_screen(result.err), (std::vector<std::string>{"ERROR: Configuration file does not exist: /x"}))
      << result.err;
}
