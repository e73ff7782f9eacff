/*
 * Turns a failure, and the failures nested inside it, into trace text. collect recurses into the
 * nested cause before adding the failure's own line, so the innermost cause comes first. A join
 * line separates each cause from the failure above it. error_kind and error_line name one failure,
 * and format_trace joins the lines with newlines.
 */
#include "quarn_vorare/util/errors.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace quarn_vorare::util {
namespace {

constexpr std::string_view kCauseLine = "The above exception was the direct cause of the following exception:";
constexpr std::string_view kContextLine = "During handling of the above exception, another exception occurred:";

std::string demangle(const char* name) {
  int status = 0;
  // __cxa_demangle allocates with malloc, hence std::free; when it fails, the mangled name is
  // returned unchanged.
  std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && readable ? readable.get() : name;
}

void collect(const std::exception& error, std::vector<std::string>& lines) {
  // The outer failure's marker picks the join, because the join describes how the outer failure
  // relates to its cause.
  const std::string_view join = dynamic_cast<const RaisedDuringHandling*>(&error) ? kContextLine : kCauseLine;
  try {
    // Does nothing for a failure with no nested cause, leaving just its own line.
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    collect(cause, lines);
    lines.emplace_back("");
    lines.emplace_back(join);
    lines.emplace_back("");
  } catch (...) {
    // A cause not derived from std::exception gets a fixed line, and nothing nested beneath it can
    // be reached.
    lines.emplace_back("unknown failure");
    lines.emplace_back("");
    lines.emplace_back(join);
    lines.emplace_back("");
  }
  lines.push_back(error_line(error));
}

}  // namespace

std::string error_kind(const std::exception& error) {
  if (const auto* ours = dynamic_cast<const Error*>(&error)) return std::string(ours->kind());
  std::string name = demangle(typeid(error).name());
  // std::throw_with_nested wraps foreign failures in a library type; show the
  // failure's own type instead.
  constexpr std::string_view kWrapper = "std::_Nested_exception<";
  // For example, "std::_Nested_exception<std::out_of_range>" becomes "std::out_of_range".
  if (name.starts_with(kWrapper) && name.ends_with('>')) name = name.substr(kWrapper.size(), name.size() - kWrapper.size() - 1);
  return name;
}

std::string error_line(const std::exception& error) {
  std::string message = error.what();
  std::string kind = error_kind(error);
  return message.empty() ? kind : kind + ": " + message;
}

std::vector<std::string> trace_lines(const std::exception& error) {
  std::vector<std::string> lines;
  collect(error, lines);
  return lines;
}

std::string format_trace(const std::exception& error) {
  std::string text;
  for (const auto& line : trace_lines(error)) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

std::string format_trace(std::exception_ptr error) {
  // An empty pointer gives empty text.
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    return format_trace(failure);
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace quarn_vorare::util
