// The process's standard streams shared with one transient status line on the
// terminal. Output written through write_output takes a showing status line
// off the screen first, so every line starts clean at the left edge and the
// status line's owner draws it again below (or not at all). Used by the
// console's status line, the loggers and the operator tool's printing.
#pragma once

#include <cstdio>
#include <string_view>

namespace quarn_vorare::util {

// Writes text to the stream and flushes it, a showing status line taken off
// the terminal first. False when the write failed (errno says why).
bool write_output(std::FILE* stream, std::string_view text);

// Draws the status line on the stream (a terminal): from the left edge, cut
// at the right edge rather than wrapped, the rest of the row erased.
void draw_status_line(std::FILE* stream, std::string_view text);

// Takes the status line off the terminal when it shows.
void clear_status_line();

// Takes the status line off, writes text to the stream and ends the process
// with `status` at once; no output of another thread can come between or
// after. Safe to call from any thread but not from a signal handler.
[[noreturn]] void write_output_and_exit(std::FILE* stream, std::string_view text, int status);

}  // namespace quarn_vorare::util
