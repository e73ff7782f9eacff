#include "quarn_vorare/util/logging.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <date/date.h>

#include "quarn_vorare/util/errors.hpp"
#include "quarn_vorare/util/terminal.hpp"
#include "quarn_vorare/util/utf8.hpp"

namespace quarn_vorare::util {

// Process-wide destination of every line: standard error, or the newest
// capture. One mutex keeps lines whole when threads log at once.
struct LogSink {
  static LogSink& instance() {
    static LogSink sink;
    return sink;
  }

  void write(LogRecord record, bool structured) {
    std::lock_guard lock(mutex);
    if (capture != nullptr) {
      std::lock_guard capture_lock(capture->mutex_);
      capture->records_.push_back(std::move(record));
      return;
    }
    // A standard-logger line is the tool's own output line: the tool shows
    // outside text in it as the stream it goes to needs.
    std::string line = structured ? render_line(record) : record.event;
    line += '\n';
    write_output(stderr, line);
  }

  std::mutex mutex;
  LogCapture* capture = nullptr;
  std::atomic<int> structured_level{static_cast<int>(Level::Info)};
  std::atomic<int> standard_level{static_cast<int>(Level::Warning)};
};

namespace {

bool needs_quotes(std::string_view text) {
  if (text.empty()) return true;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f) return true;
    // A C1 control is two bytes in UTF-8: C2 80 to C2 9F.
    if (c == 0xC2 && at + 1 < text.size() && (static_cast<unsigned char>(text[at + 1]) & 0xE0) == 0x80) return true;
  }
  return false;
}

// A field value as one token: bare when it is plain, else a JSON string,
// whose escapes keep C0 controls and line ends off the line. The JSON writer
// leaves DEL and the C1 controls as they are, and a terminal acts on them
// (U+009B starts a control sequence): they show as in the event text.
std::string render_value(const Value& value) {
  std::string text = value.is_text() ? value.as_text() : value.text();
  if (!needs_quotes(text)) return text;
  return show_controls(nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void merge_fields(Fields& into, Fields fields) {
  for (auto& field : fields) {
    auto it = std::find_if(into.begin(), into.end(), [&](const Field& f) { return f.first == field.first; });
    if (it != into.end()) it->second = std::move(field.second);
    else into.push_back(std::move(field));
  }
}

}  // namespace

std::string level_name(int level) {
  switch (level) {
    case 0: return "NOTSET";
    case 10: return "DEBUG";
    case 20: return "INFO";
    case 30: return "WARNING";
    case 40: return "ERROR";
    case 50: return "CRITICAL";
    default: return "Level " + std::to_string(level);
  }
}

std::string level_name(Level level) { return level_name(static_cast<int>(level)); }

const Value& LogRecord::field(std::string_view key) const {
  static const Value kNull;
  for (const auto& [name, value] : fields) {
    if (name == key) return value;
  }
  return kNull;
}

bool LogRecord::has_field(std::string_view key) const {
  return std::any_of(fields.begin(), fields.end(), [&](const Field& f) { return f.first == key; });
}

Logger::Logger(std::string name, std::string source_file)
    : name_(std::move(name)), source_file_(std::move(source_file)) {}

Logger Logger::bind(Fields fields) const {
  Logger bound = *this;
  merge_fields(bound.bound_, std::move(fields));
  return bound;
}

void Logger::log(Level level, std::string_view event, Fields fields) const {
  auto& sink = LogSink::instance();
  if (static_cast<int>(level) < sink.structured_level.load()) return;
  LogRecord record{name_, level, std::string(event), bound_};
  merge_fields(record.fields, std::move(fields));
  sink.write(std::move(record), true);
}

Logger get_logger(std::string_view name, std::string_view source_file) {
  return Logger(std::string(name), std::string(source_file));
}

void set_log_level(Level level) { LogSink::instance().structured_level = static_cast<int>(level); }
Level log_level() { return static_cast<Level>(LogSink::instance().structured_level.load()); }

void suppress_noisy_loggers() {
  // gRPC reads these when it starts; an operator's own setting wins.
  ::setenv("GRPC_VERBOSITY", "ERROR", 0);
}

namespace standard_logger {
void set_level(int level) { LogSink::instance().standard_level = level; }
int level() { return LogSink::instance().standard_level.load(); }
void log(Level level, std::string_view message) {
  auto& sink = LogSink::instance();
  if (static_cast<int>(level) < sink.standard_level.load()) return;
  sink.write(LogRecord{"root", level, std::string(message), {}}, false);
}
}  // namespace standard_logger

std::string render_line(const LogRecord& record) {
  using namespace std::chrono;
  auto now = floor<microseconds>(system_clock::now());
  std::string level = level_name(record.level);
  for (auto& c : level) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string line = date::format("%FT%TZ", now) + " [" + level + "] " + record.logger + ": " + show_controls(record.event);
  for (const auto& [key, value] : record.fields) line += " " + key + "=" + render_value(value);
  return line;
}

LogCapture::LogCapture() {
  auto& sink = LogSink::instance();
  std::lock_guard lock(sink.mutex);
  previous_ = sink.capture;
  sink.capture = this;
}

LogCapture::~LogCapture() {
  auto& sink = LogSink::instance();
  std::lock_guard lock(sink.mutex);
  sink.capture = previous_;
}

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<LogRecord> LogCapture::with_event(std::string_view event) const {
  std::lock_guard lock(mutex_);
  std::vector<LogRecord> found;
  for (const auto& record : records_) {
    if (record.event == event) found.push_back(record);
  }
  return found;
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

}  // namespace quarn_vorare::util
