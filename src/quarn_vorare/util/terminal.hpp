// The process's standard streams shared with one transient status line on the
// terminal. Output written through write_output takes a showing status line
// off the screen first, so every line starts clean at the left edge and the
// status line's owner draws it again below (or not at all). Used by the
// console's status line, the loggers and the operator tool's printing.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace quarn_vorare::util {

// Writes text to the stream and flushes it, a showing status line taken off
// the terminal first. False when the write failed (errno says why).
bool write_output(std::FILE* stream, std::string_view text);

// write_output for output that must arrive: a write that fails (a reader
// that went away, a full disk, a closed stream) fails as raise_output_error.
void write_output_or_raise(std::FILE* stream, std::string_view text);

// Fails with OSError "[Errno <n>] <reason>": output lost for `error`.
[[noreturn]] void raise_output_error(int error);

// Whether the stream is a terminal.
bool is_terminal(std::FILE* stream);

// Text that came from outside (a mediator, a meter) as it may reach the
// stream: on a terminal with its control characters shown visibly
// (show_controls), so that none can move the cursor, rewrite the screen or
// set the clipboard; elsewhere, where programs read the bytes, unchanged.
std::string shown_on(std::FILE* stream, std::string_view text);

// Draws the status line on the stream (a terminal): from the left edge, cut
// at the right edge rather than wrapped, the rest of the row erased.
void draw_status_line(std::FILE* stream, std::string_view text);

// Takes the status line off the terminal when it shows.
void clear_status_line();

// Takes the status line off, writes text to the stream and ends the process
// with `status`; no output of another thread can come between or after.
// Safe to call from any thread but not from a signal handler. It ends
// promptly even while another thread's write is blocked (a full pipe that
// nobody reads): it then waits for that write only briefly, leaves the status
// line as it is and writes past it.
[[noreturn]] void write_output_and_exit(std::FILE* stream, std::string_view text, int status);

// Takes the status line off, as write_output_and_exit does, then ends the
// process by `signal` with its default action, as the signal would have.
[[noreturn]] void clear_status_line_and_raise(int signal);

}  // namespace quarn_vorare::util
