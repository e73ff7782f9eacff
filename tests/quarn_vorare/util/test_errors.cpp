/*
 * Checks how failures are named and traced. error_line gives "Kind: message", and error_kind gives
 * the kind alone. Kinds keep their family, so a TimeoutError is caught as an OSError. format_trace
 * and trace_lines walk nested or context-linked exceptions from the innermost outward.
 */
#include <gtest/gtest.h>

#include "quarn_vorare/util/errors.hpp"

namespace qv = quarn_vorare::util;

TEST(Errors, KindAndLineNameTheFailure) {
  EXPECT_EQ(qv::error_line(qv::ValueError("bad value")), "ValueError: bad value");
  // With an empty message only the kind is shown, with no colon.
  EXPECT_EQ(qv::error_line(qv::KeyError("")), "KeyError");
  // An exception from outside this family is named by its std:: type.
  EXPECT_EQ(qv::error_line(std::runtime_error("boom")), "std::runtime_error: boom");
  EXPECT_EQ(qv::error_kind(qv::ConnectionError("x")), "ConnectionError");
}

TEST(Errors, KindsKeepTheirFamily) {
  try {
    throw qv::TimeoutError("timed out");
  } catch (const qv::OSError& error) {
    EXPECT_EQ(error.kind(), "TimeoutError");
    return;
  }
  FAIL() << "TimeoutError is not an OSError";
}

TEST(Errors, TraceShowsCausesInnermostFirst) {
  try {
    try {
      throw std::runtime_error("socket closed");
    } catch (...) {
      // std::throw_with_nested makes the runtime_error the direct cause, which the trace shows
      // first.
      std::throw_with_nested(qv::ConnectionError("meter unreachable"));
    }
  } catch (const std::exception& error) {
    EXPECT_EQ(qv::format_trace(error),
              "std::runtime_error: socket closed\n"
              "\n"
              "The above exception was the direct cause of the following exception:\n"
              "\n"
              "ConnectionError: meter unreachable");
    // The exception_ptr form of format_trace gives the same text as the form taking the caught
    // exception.
    EXPECT_EQ(qv::format_trace(std::current_exception()), qv::format_trace(error));
  }
}

TEST(Errors, NestedForeignFailureShowsItsOwnType) {
  try {
    try {
      throw qv::ValueError("inner");
    } catch (...) {
      std::throw_with_nested(std::logic_error("outer"));
    }
  } catch (const std::exception& error) {
    // front() is the innermost failure and back() the outermost, whichever family each belongs to.
    EXPECT_EQ(qv::trace_lines(error).back(), "std::logic_error: outer");
    EXPECT_EQ(qv::trace_lines(error).front(), "ValueError: inner");
  }
}

TEST(Errors, FailureRaisedWhileHandlingAnotherKeepsItInTheTrace) {
  try {
    try {
      throw qv::ValueError("meter failed");
    } catch (...) {
      // Raising from inside a handler records the handled failure as context, which the trace
      // words differently from a direct cause.
      qv::raise_in_context(qv::ConnectionError("database gone"));
    }
  } catch (const qv::ConnectionError& error) {
    EXPECT_EQ(error.kind(), "ConnectionError");
    EXPECT_EQ(qv::format_trace(error),
              "ValueError: meter failed\n"
              "\n"
              "During handling of the above exception, another exception occurred:\n"
              "\n"
              "ConnectionError: database gone");
  }
  try {
    // Outside any handler there is no context, so the trace is the single line.
    qv::raise_in_context(qv::ConnectionError("database gone"));
  } catch (const std::exception& error) {
    EXPECT_EQ(qv::format_trace(error), "ConnectionError: database gone");
  }
}
