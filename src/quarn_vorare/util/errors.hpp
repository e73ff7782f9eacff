// Failure kinds shared by every module, and the trace lines that log fields
// and program edges print for a failure and the failures it was raised from.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn_vorare::util {

// A failure with a kind name and an exact message. The kind name is what trace
// lines and text forms show ("ValueError: ...").
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
  virtual std::string_view kind() const noexcept { return "Exception"; }
  std::string message() const { return what(); }
};

#define QV_ERROR_KIND(Name, Base)                         \
  class Name : public Base {                              \
   public:                                                \
    using Base::Base;                                     \
    std::string_view kind() const noexcept override { return #Name; } \
  }

QV_ERROR_KIND(ValueError, Error);
QV_ERROR_KIND(TypeError, Error);
// A command-line converter's refusal; the parser reports its text as the
// error of the argument.
QV_ERROR_KIND(ArgumentTypeError, Error);
QV_ERROR_KIND(LookupError, Error);
QV_ERROR_KIND(KeyError, LookupError);
QV_ERROR_KIND(IndexError, LookupError);
QV_ERROR_KIND(EOFError, Error);
QV_ERROR_KIND(OSError, Error);
QV_ERROR_KIND(TimeoutError, OSError);
QV_ERROR_KIND(ConnectionError, OSError);
QV_ERROR_KIND(FileNotFoundError, OSError);
QV_ERROR_KIND(NotImplementedError, Error);
// A number that has no form in the asked type (an infinite real as a whole
// number).
QV_ERROR_KIND(OverflowError, Error);

#undef QV_ERROR_KIND

// Marks a failure raised while another was being handled (the nested one).
struct RaisedDuringHandling {};

// Raises `error`. Raised while another failure is being handled, it keeps that
// one, and its trace lines show both: a failed clean-up must not hide what it
// was cleaning up after (a meter's failure whose health mark the database
// refused).
template <class Kind>
[[noreturn]] void raise_in_context(Kind error) {
  struct InContext : Kind, std::nested_exception, RaisedDuringHandling {
    explicit InContext(Kind&& failure) : Kind(std::move(failure)) {}
  };
  if (std::current_exception()) throw InContext(std::move(error));
  throw error;
}

// The kind name of any failure: Error::kind() for ours, the demangled type
// name for anything else.
std::string error_kind(const std::exception& error);

// "Kind: message" of one failure (just the kind when the message is empty).
std::string error_line(const std::exception& error);

// Trace lines of a failure, the innermost cause first and the given failure
// last, as raised with std::throw_with_nested or raise_in_context. Each
// failure gives one line "Kind: message"; causes are joined by the line
// "The above exception was the direct cause of the following exception:", a
// failure handled when the next was raised by "During handling of the above
// exception, another exception occurred:".
std::vector<std::string> trace_lines(const std::exception& error);

// The trace lines joined by newlines: the form of the `exception` log field.
std::string format_trace(const std::exception& error);
std::string format_trace(std::exception_ptr error);

}  // namespace quarn_vorare::util
