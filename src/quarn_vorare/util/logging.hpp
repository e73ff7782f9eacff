// Structured logging: an event text plus ordered named fields, one line per
// event on standard error. Also the process's plain "standard logger" that
// programs use for their own error lines, and a capture for tests.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn_vorare/util/value.hpp"

namespace quarn_vorare::util {

// The standard scale: NOTSET 0, DEBUG 10, INFO 20, WARNING 30, ERROR 40,
// CRITICAL 50.
enum class Level : int { NotSet = 0, Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL" ("Level <n>" otherwise).
std::string level_name(int level);
std::string level_name(Level level);

using Field = std::pair<std::string, Value>;
using Fields = std::vector<Field>;

// One event as written.
struct LogRecord {
  std::string logger;  // logger name (module path)
  Level level;
  std::string event;
  Fields fields;  // bound fields first, then the call's own, each key once

  // The value of a field, or null when absent.
  const Value& field(std::string_view key) const;
  bool has_field(std::string_view key) const;
};

// A structured logger. Copies are cheap; loggers are immutable, so any
// number of threads may share one.
class Logger {
 public:
  Logger() = default;
  Logger(std::string name, std::string source_file);

  // A logger that adds these fields to every line; a key bound again
  // replaces the old value in place.
  Logger bind(Fields fields) const;

  void debug(std::string_view event, Fields fields = {}) const { log(Level::Debug, event, std::move(fields)); }
  void info(std::string_view event, Fields fields = {}) const { log(Level::Info, event, std::move(fields)); }
  void warning(std::string_view event, Fields fields = {}) const { log(Level::Warning, event, std::move(fields)); }
  void warn(std::string_view event, Fields fields = {}) const { log(Level::Warning, event, std::move(fields)); }
  void error(std::string_view event, Fields fields = {}) const { log(Level::Error, event, std::move(fields)); }
  void log(Level level, std::string_view event, Fields fields = {}) const;

  const std::string& name() const { return name_; }
  const std::string& source_file() const { return source_file_; }
  const Fields& bound() const { return bound_; }

 private:
  std::string name_;
  std::string source_file_;
  Fields bound_;
};

// The module logger for a dotted module name and its source file.
Logger get_logger(std::string_view name, std::string_view source_file);

// Threshold of the structured loggers (default INFO).
void set_log_level(Level level);
Level log_level();

// Lowers the chatter of the libraries beneath us (gRPC, curl) to errors.
void suppress_noisy_loggers();

// The standard logger: plain message lines on standard error at or above its
// threshold (default WARNING), each message written as it is given.
namespace standard_logger {
void set_level(int level);
int level();
void log(Level level, std::string_view message);
inline void error(std::string_view message) { log(Level::Error, message); }
inline void warning(std::string_view message) { log(Level::Warning, message); }
inline void info(std::string_view message) { log(Level::Info, message); }
inline void debug(std::string_view message) { log(Level::Debug, message); }
}  // namespace standard_logger

// One rendered line of a record: "<time> <level> <logger>: <event> k=v ...".
// The event's control characters are shown by show_controls (an event often
// carries a peer's text, which must not steer the terminal or split the
// line); a field value that is not plain is a JSON string.
std::string render_line(const LogRecord& record);

// While alive, every structured record at or above the threshold (and every
// standard-logger line, with logger "root") is kept here instead of written.
// Captures nest; the newest one receives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // Records whose event equals the text.
  std::vector<LogRecord> with_event(std::string_view event) const;
  void clear();

 private:
  friend struct LogSink;
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
  LogCapture* previous_;
};

}  // namespace quarn_vorare::util
