#include "quarn_vorare/cli/tavik.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>
#include <nlohmann/json.hpp>

#include "quarn_vorare/cli/grammar/parser.hpp"
#include "quarn_vorare/cli/tavik_args.hpp"
#include "quarn_vorare/mediator/mediator_client_exception.hpp"
#include "quarn_vorare/mediator/meter_api.hpp"
#include "quarn_vorare/util/errors.hpp"
#include "quarn_vorare/util/json_text.hpp"
#include "quarn_vorare/util/logging.hpp"
#include "quarn_vorare/util/terminal.hpp"
#include "quarn_vorare/util/text.hpp"
#include "quarn_vorare/util/utf8.hpp"

#ifndef QV_VERSION
#error "QV_VERSION must be defined by the build"
#endif

namespace quarn_vorare::cli {
namespace {

using util::Value;
using util::ValueMap;
using Json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 28> kSimpleReadCommands{
    "backlight",
    "clock_time_read",
    "csq",
    "daylight_savings_correction_enabled",
    "firmware_version",
    "hardware",
    "instantaneous_active_power",
    "instantaneous_active_power_element_a",
    "instantaneous_active_power_element_b",
    "instantaneous_voltage",
    "load_switch",
    "prepay_balance",
    "prepay_enabled",
    "prepay_no_debt_recovery_when_emergency_credit_enabled",
    "prepay_no_standing_charge_when_power_fail_enabled",
    "prepay_transaction_count",
    "read",
    "read_element_a",
    "read_element_b",
    "serial_read",
    "tariffs_active_read",
    "tariffs_future_read",
    "tariffs_time_switches_element_a_or_single_read",
    "tariffs_time_switches_element_b_read",
    "three_phase_hardware_configuration",
    "three_phase_instantaneous_voltage",
    "three_phase_read",
    "three_phase_serial",
};

// Commands that run once, with or without a serial; serial lists are ignored.
constexpr std::array<std::string_view, 4> kRunOnceCommands{"env_set", "env_show", "version", "list"};

constexpr std::string_view kInterruptMarkup = "\n[yellow]KeyboardInterrupt: Operation cancelled by user.[/yellow]";

constexpr std::string_view kDot = "●";

// Signal bands, first test that holds wins; absent counts as below 1.
struct SignalBand {
  std::int64_t above;
  std::string_view colour;
};
constexpr std::array<SignalBand, 5> kSignalBands{{
    {22, "rgb(0,255,0)"},
    {17, "rgb(128,255,0)"},
    {12, "rgb(255,255,0)"},
    {7, "rgb(255,192,0)"},
    {0, "rgb(255,128,0)"},
}};
constexpr std::string_view kNoSignal = "rgb(255,0,0)";

constexpr std::array<std::string_view, 7> kListColumns{"esco", "serial", "name", "signal", "health", "hardware", "feeder"};

void print_line(std::string_view text) {
  std::cout.flush();  // what went out through std::cout stays ahead of this line
  util::write_output_or_raise(stdout, std::string(text) + "\n");
}

// A text from the mediator or a meter, not JSON: control characters that
// would act on a terminal show visibly there.
void print_received(std::string_view text) { print_line(util::shown_on(stdout, text)); }

// A multi-line report for standard error, each line as print_received shows
// a text.
std::string shown_lines_on_stderr(std::string_view text) {
  if (!util::is_terminal(stderr)) return std::string(text);
  std::string shown;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    shown += util::show_controls(text.substr(start, end - start));
    if (end < text.size()) shown += '\n';
    start = end + 1;
  }
  return shown;
}

// A text quoted the way the failure line lists trace lines: in single
// quotes (double quotes when it holds a single quote and no double quote),
// with backslash escapes for the quote, backslashes and control characters.
std::string repr_text(std::string_view text) {
  const bool use_double = text.find('\'') != std::string_view::npos && text.find('"') == std::string_view::npos;
  const char quote = use_double ? '"' : '\'';
  std::string out(1, quote);
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == quote) {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out + quote;
}

std::string failure_line(const std::exception& failure) {
  std::string lines;
  for (const auto& line : util::trace_lines(failure)) lines += (lines.empty() ? "" : ", ") + repr_text(line);
  return "Failure: [" + std::string(failure.what()) + "], exception [" + lines + "]";
}

// Values JSON cannot hold become their text; with `strict` they are refused
// instead.
Json output_json(const Value& value, bool strict) {
  auto refuse = [&](std::string_view kind) -> Json {
    throw util::TypeError("Object of type " + std::string(kind) + " is not JSON serializable");
  };
  switch (value.kind()) {
    case Value::Kind::Null: return nullptr;
    case Value::Kind::Flag: return value.as_flag();
    case Value::Kind::Integer: return value.as_integer();
    case Value::Kind::Real:
      if (std::isfinite(value.as_real())) return value.as_real();
      return strict ? refuse("float") : Json(value.text());
    case Value::Kind::Text: return value.as_text();
    case Value::Kind::Decimal: return strict ? refuse("Decimal") : Json(value.text());
    case Value::Kind::Date: return strict ? refuse("date") : Json(value.text());
    case Value::Kind::DateTime: return strict ? refuse("datetime") : Json(value.text());
    case Value::Kind::List: {
      Json list = Json::array();
      for (const auto& item : value.as_list()) list.push_back(output_json(item, strict));
      return list;
    }
    case Value::Kind::Map: {
      Json map = Json::object();
      for (const auto& [key, item] : value.as_map()) map[key] = output_json(item, strict);
      return map;
    }
  }
  return nullptr;
}

std::string dump(const Json& json) { return json.dump(2, ' ', true, Json::error_handler_t::replace); }

// Mediator answers are shown as received: re-indented, with every number
// as it was written.
std::string dump_as_received(const util::JsonNode& json) { return util::dump_json_as_written(json, 2, true); }

// Named arguments of the facade's own operations: each is taken once, and
// any left over is refused like an unexpected keyword.
class NamedArgs {
 public:
  NamedArgs(std::string_view operation, const ValueMap& kwargs) : operation_(operation), kwargs_(kwargs) {}
  const Value& take(std::string_view name) {
    if (!kwargs_.contains(name)) {
      throw util::TypeError(operation_ + "() missing 1 required argument: '" + std::string(name) + "'");
    }
    taken_.emplace_back(name);
    return kwargs_.at(name);
  }
  void done() const {
    for (const auto& [key, value] : kwargs_) {
      if (std::find(taken_.begin(), taken_.end(), key) == taken_.end()) {
        throw util::TypeError(operation_ + "() got an unexpected keyword argument '" + key + "'");
      }
    }
  }

 private:
  std::string operation_;
  const ValueMap& kwargs_;
  std::vector<std::string> taken_;
};

std::optional<std::string> optional_text(const Value& value) {
  if (value.is_null()) return std::nullopt;
  return value.as_text();
}

// Lines of a serials file: universal line ends, blanks around each removed.
std::vector<std::string> read_serials_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  if (!in || !(buffer << in.rdbuf()) || in.bad()) {
    throw util::OSError("cannot read serials file '" + path + "'");
  }
  const std::string text = buffer.str();
  util::check_utf8(text);
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\n' && c != '\r') {
      line += c;
      continue;
    }
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    lines.emplace_back(util::strip_blanks(line));
    line.clear();
  }
  if (!line.empty()) lines.emplace_back(util::strip_blanks(line));
  return lines;
}

// The handler only wakes a thread of its own, with the signal's number:
// taking the status line off the terminal needs a lock that a signal handler
// must not wait for. That thread writes the interrupt line, rendered
// beforehand, and ends the process with status 1; asked to end (SIGTERM, or
// SIGHUP when the terminal goes), it takes the status line off and ends by
// that signal, as the process would have without the status line.
int signal_wake = -1;

extern "C" void on_signal(int signal) {
  const int saved = errno;
  const auto byte = static_cast<char>(signal);
  ssize_t ignored = ::write(signal_wake, &byte, 1);
  (void)ignored;
  errno = saved;
}

void handle_signals() {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) util::raise_output_error(errno);
  signal_wake = wake[1];
  std::thread([line = get_console().render(kInterruptMarkup) + "\n", wait = wake[0]] {
    char byte = 0;
    ssize_t got = 0;
    while ((got = ::read(wait, &byte, 1)) < 0 && errno == EINTR) {
    }
    if (got != 1) return;
    if (byte == SIGINT) util::write_output_and_exit(stderr, line, 1);
    util::clear_status_line_and_raise(byte);
  }).detach();
  struct sigaction action {};
  action.sa_handler = on_signal;
  ::sigemptyset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

std::unique_ptr<MeterApiPart> load_meter_api(const std::optional<std::string>& mediator_address,
                                             const std::optional<int>& logging_level);

}  // namespace

bool is_simple_read_command(std::string_view command) {
  return std::find(kSimpleReadCommands.begin(), kSimpleReadCommands.end(), command) != kSimpleReadCommands.end();
}

const ToolState& tool_state() {
  static const ToolState state = [] {
    ToolState loaded{util::load_config(), std::nullopt};
    loaded.MEDIATOR_SERVER = util::setting(loaded.config, "mediator_server");
    return loaded;
  }();
  return state;
}

util::Console& get_console() {
  static util::Console console(stderr);
  return console;
}

ApiLoader& api_loader() {
  static ApiLoader loader = load_meter_api;
  return loader;
}

TAVIKCLI::TAVIKCLI(std::optional<std::string> serial, std::optional<std::string> emnify_id,
                   std::optional<int> logging_level)
    : serial(std::move(serial)) {
  try {
    if (emnify_id) {
      constexpr std::string_view kUnsupported = "emnify_id lookup is not yet supported.";
      get_console().print(kUnsupported);
      throw util::Error(std::string(kUnsupported));
    }
    api_ = api_loader()(tool_state().MEDIATOR_SERVER, logging_level);
  } catch (const std::exception& failure) {
    get_console().print(failure_line(failure));
    throw;
  }
}

std::optional<Operation> TAVIKCLI::find(std::string_view name) {
  using Call = std::function<Value(const std::optional<std::string>&, const ValueMap&)>;
  auto own = [](bool takes_serial, Call call) { return Operation{takes_serial, std::move(call)}; };
  if (name == "env_set") {
    return own(false, [this](const auto&, const ValueMap& kwargs) {
      NamedArgs args("env_set", kwargs);
      const std::string env = args.take("env").as_text();
      args.done();
      env_set(env);
      return Value();
    });
  }
  if (name == "env_show" || name == "version") {
    return own(false, [this, name](const auto&, const ValueMap& kwargs) {
      NamedArgs(name, kwargs).done();
      name == "version" ? version() : env_show();
      return Value();
    });
  }
  if (name == "info" || name == "clock_drift") {
    return own(true, [this, name](const std::optional<std::string>& serial, const ValueMap& kwargs) {
      NamedArgs(name, kwargs).done();
      name == "info" ? info(*serial) : clock_drift(*serial);
      return Value();
    });
  }
  if (name == "list") {
    return own(false, [this](const auto&, const ValueMap& kwargs) {
      NamedArgs args("list", kwargs);
      const bool json_output = args.take("json_output").truthy();
      const auto esco = optional_text(args.take("esco"));
      args.done();
      list(json_output, esco);
      return Value();
    });
  }
  return api_->find(name);
}

Value TAVIKCLI::call_api(std::string_view name, const std::optional<std::string>& serial, const ValueMap& kwargs) {
  auto operation = api_->find(name);
  if (!operation) throw util::Error("the meter API has no operation '" + std::string(name) + "'");
  return operation->call(serial, kwargs);
}

void TAVIKCLI::env_set(const std::string& env) {
  try {
    util::set_config(env);
  } catch (const std::exception& failure) {
    util::standard_logger::error("ERROR: " + std::string(failure.what()));
    std::exit(1);
  }
  print_line("env set to " + env);
}

void TAVIKCLI::env_show() { print_line(util::setting(tool_state().config, "env").value_or("None")); }

void TAVIKCLI::version() { print_line(QV_VERSION); }

void TAVIKCLI::info(const std::string& serial) {
  if (serial.empty()) throw util::ValueError("Serial required for info command");
  const std::string answer = call_api("meter_info", serial, {}).as_text();
  std::string shown;
  try {
    shown = dump_as_received(util::parse_json_as_written(answer));
  } catch (const std::exception&) {
    print_received(answer);
    return;
  }
  print_line(shown);
}

void TAVIKCLI::clock_drift(const std::string& serial) {
  if (serial.empty()) throw util::ValueError("Serial required for clock_drift command");
  print_line(dump(output_json(call_api("meter_clock_drift", serial, {}), true)));
}

void TAVIKCLI::list(bool json_output, const std::optional<std::string>& esco) {
  const Value answer = call_api("meter_list", std::nullopt, ValueMap{{"esco", esco ? Value(*esco) : Value()}});
  util::JsonNode meters;
  try {
    meters = util::parse_json_as_written(answer.is_text() ? answer.as_text() : std::string());
    if (meters.kind != util::JsonNode::Kind::List) throw util::ValueError("the meter list is not a JSON list");
  } catch (const std::exception& failure) {
    // The reader's message quotes the answer, which is data, not markup.
    get_console().write("Failed to parse meters data: " + util::shown_on(stderr, failure.what()) + "\n");
    throw;
  }
  auto sort_key = [](const util::JsonNode& meter) {
    const util::JsonNode* name = meter.find("name");
    return name && name->kind == util::JsonNode::Kind::Text ? name->text : std::string();
  };
  std::stable_sort(meters.items.begin(), meters.items.end(),
                   [&](const util::JsonNode& a, const util::JsonNode& b) { return sort_key(a) < sort_key(b); });
  if (json_output) {
    print_line(dump_as_received(meters));
    return;
  }
  // Text cells are the meters' data, shown as they stand; only the dots are
  // markup.
  auto cell = [](const util::JsonNode& meter, std::string_view key) -> util::TableCell {
    const util::JsonNode* value = meter.find(key);
    if (!value || value->kind == util::JsonNode::Kind::Null) return std::string();
    return value->kind == util::JsonNode::Kind::Text ? value->text : util::dump_json_as_written(*value);
  };
  util::Table table(std::vector<std::string>(kListColumns.begin(), kListColumns.end()));
  for (const auto& meter : meters.items) {
    const util::JsonNode* csq = meter.find("csq");
    const util::JsonNode* health = meter.find("health");
    const bool healthy = health && health->kind == util::JsonNode::Kind::Text && health->text == "healthy";
    table.add_row({cell(meter, "esco"), cell(meter, "serial"), cell(meter, "name"),
                   util::TableCell::markup(rich_signal_circle(csq ? csq->whole_number() : std::nullopt)),
                   util::TableCell::markup(rich_status_circle(healthy ? "green" : "red")), cell(meter, "hardware"),
                   cell(meter, "feeder")});
  }
  get_console().write(table.render(get_console()));
}

std::string rich_signal_circle(std::optional<std::int64_t> csq) {
  std::string_view colour = kNoSignal;
  if (csq && *csq >= 1) {
    for (const auto& band : kSignalBands) {
      if (*csq > band.above) {
        colour = band.colour;
        break;
      }
    }
  }
  return "[" + std::string(colour) + "]" + std::string(kDot) + "[/" + std::string(colour) + "]";
}

std::string rich_status_circle(std::string_view color) {
  return "[" + std::string(color) + "]" + std::string(kDot) + "[/" + std::string(color) + "]";
}

std::string to_output_json(const Value& value) { return dump(output_json(value, false)); }

std::optional<std::string> format_result(std::string_view command, const Value& result) {
  if (result.is_null() || command == "polyphase_intervals") return std::nullopt;
  if (result.is_map() || result.is_list()) return to_output_json(result);
  const bool scalar = result.is_flag() || result.is_integer() || result.is_real() || result.is_text() || result.is_decimal();
  if (scalar && is_simple_read_command(command)) return std::string(command) + "=" + result.text();
  return result.text();
}

void run_command(const std::optional<std::string>& serial, const std::string& command, ValueMap kwargs) {
  std::optional<int> logging_level;
  if (kwargs.contains("log_level") && !kwargs.at("log_level").is_null()) {
    logging_level = static_cast<int>(kwargs.at("log_level").as_integer());
  }
  const bool verbose = kwargs.contains("verbose") && kwargs.at("verbose").truthy();
  kwargs.erase("log_level");
  kwargs.erase("verbose");
  if (verbose) logging_level = static_cast<int>(util::Level::Debug);

  util::Status status(get_console(), "[bold green]Running " + command + "...[/bold green]");
  try {
    TAVIKCLI cli(serial, std::nullopt, logging_level);
    auto operation = cli.find(command);
    if (!operation) throw util::Error("'TAVIKCLI' object has no attribute '" + command + "'");
    if (operation->takes_serial && !serial) {
      throw util::ValueError("Command '" + command + "' requires a serial number");
    }
    const Value result = operation->call(operation->takes_serial ? serial : std::nullopt, kwargs);
    status.stop();
    if (auto text = format_result(command, result)) {
      // JSON escapes every control character itself.
      if (result.is_map() || result.is_list()) print_line(*text);
      else print_received(*text);
    }
  } catch (const mediator::MediatorClientException& failure) {
    status.stop();
    util::standard_logger::error(failure.code_str() == "VORARE_CONNECTION_FAILURE"
                                     ? "Failed to connect to meter"
                                     : "Failure [" + util::shown_on(stderr, failure.text()) + "]");
  }
}

void run_command_for_serials(const std::vector<std::string>& serial_list, const std::string& command,
                             const ValueMap& kwargs) {
  for (const auto& serial : serial_list) {
    get_console().print("\nrunning '" + command + "' for meter " + serial + " ...\n");
    run_command(serial, command, kwargs);
  }
}

namespace {

// The two meter API classes as one object from their library, loaded at the
// first construction of a facade and kept loaded.
class LoadedMeterApi : public MeterApiPart {
 public:
  explicit LoadedMeterApi(std::unique_ptr<mediator::MeterAPI> api) : api_(std::move(api)) {}
  std::optional<Operation> find(std::string_view name) override {
    auto takes_serial = api_->takes_serial(name);
    if (!takes_serial) return std::nullopt;
    return Operation{*takes_serial, [this, name = std::string(name)](const auto& serial, const ValueMap& kwargs) {
                       return api_->call(name, serial.value_or(""), kwargs);
                     }};
  }

 private:
  std::unique_ptr<mediator::MeterAPI> api_;
};

// The meter API library is installed beside this one. Loading it by its full
// path finds it whatever search path the dynamic loader applies to the caller:
// a sanitizer's dlopen interceptor, for one, loses this library's RUNPATH.
std::string meter_api_path() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&meter_api_path), &info) == 0 || info.dli_fname == nullptr) {
    return mediator::METER_API_LIBRARY;
  }
  return (std::filesystem::path(info.dli_fname).parent_path() / mediator::METER_API_LIBRARY).string();
}

// gRPC's own lines, in the form gRPC writes them ("E1217 05:31:21.353110819
//   17091 file.cc:846]", padded to 70 characters, a blank and the message),
// but through write_output like the tool's own lines: gRPC writes straight
// to standard error otherwise, onto the status line.
extern "C" void log_grpc_line(gpr_log_func_args* args) {
  static constexpr char kSeverity[] = {'D', 'I', 'E'};
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  ::localtime_r(&now.tv_sec, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%m%d %H:%M:%S", &local);
  const char* file = std::strrchr(args->file, '/');
  char prefix[256];
  std::snprintf(prefix, sizeof prefix, "%c%s.%09ld %7ld %s:%d]", kSeverity[std::min<std::size_t>(args->severity, 2)],
                stamp, static_cast<long>(now.tv_nsec), static_cast<long>(::gettid()),
                file != nullptr ? file + 1 : args->file, args->line);
  char head[300];
  std::snprintf(head, sizeof head, "%-70s ", prefix);
  util::write_output(stderr, std::string(head) + util::shown_on(stderr, args->message) + "\n");
}

// Protocol Buffers' own lines (a text field that is not UTF-8), in the form
// the library writes them, through write_output for the same reason.
void log_protobuf_line(google::protobuf::LogLevel level, const char* filename, int line, const std::string& message) {
  static constexpr const char* kLevels[] = {"INFO", "WARNING", "ERROR", "FATAL"};
  const char* name = kLevels[std::clamp(static_cast<int>(level), 0, 3)];
  util::write_output(stderr, "[libprotobuf " + std::string(name) + " " + filename + ":" + std::to_string(line) + "] " +
                                 util::shown_on(stderr, message) + "\n");
}

// The two libraries come with the meter API library, which the tool loads
// only when it builds a facade; their routing is found in it by name.
// google::protobuf::SetLogHandler is a C++ function: its name as linked.
constexpr const char* kProtobufSetLogHandler =
    "_ZN6google8protobuf13SetLogHandlerEPFvNS0_8LogLevelEPKciRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEE";

void route_library_lines(void* library) {
  using SetGrpcLog = void (*)(gpr_log_func);
  using SetProtobufLog = google::protobuf::LogHandler* (*)(google::protobuf::LogHandler*);
  static const bool routed = [library] {
    auto set_grpc = reinterpret_cast<SetGrpcLog>(::dlsym(library, "gpr_set_log_function"));
    if (set_grpc != nullptr) set_grpc(log_grpc_line);
    auto set_protobuf = reinterpret_cast<SetProtobufLog>(::dlsym(library, kProtobufSetLogHandler));
    if (set_protobuf != nullptr) set_protobuf(log_protobuf_line);
    return true;
  }();
  (void)routed;
}

std::unique_ptr<MeterApiPart> load_meter_api(const std::optional<std::string>& mediator_address,
                                             const std::optional<int>& logging_level) {
  void* library = ::dlopen(meter_api_path().c_str(), RTLD_NOW | RTLD_NODELETE);
  if (library == nullptr) throw util::Error("cannot load the meter API: " + std::string(::dlerror()));
  route_library_lines(library);
  auto open = reinterpret_cast<mediator::MeterAPIOpen>(::dlsym(library, mediator::METER_API_OPEN_SYMBOL));
  if (open == nullptr) throw util::Error("cannot load the meter API: " + std::string(::dlerror()));
  const int* level = logging_level ? &*logging_level : nullptr;
  return std::make_unique<LoadedMeterApi>(
      std::unique_ptr<mediator::MeterAPI>(open(mediator_address ? mediator_address->c_str() : nullptr, level)));
}

int dispatch(const ValueMap& parsed, const std::string& command, const std::optional<std::string>& serial,
             ValueMap kwargs, const grammar::Parser& parser) {
  const auto serials = optional_text(parsed.get("serials"));
  const auto serials_file = optional_text(parsed.get("serials_file"));
  if (std::find(kRunOnceCommands.begin(), kRunOnceCommands.end(), command) != kRunOnceCommands.end()) {
    run_command(serial, command, kwargs);
  } else if (serial && !serial->empty()) {
    run_command(serial, command, kwargs);
  } else if (serials && !serials->empty()) {
    std::vector<std::string> items;
    std::size_t start = 0;
    for (std::size_t comma; (comma = serials->find(',', start)) != std::string::npos; start = comma + 1) {
      items.push_back(serials->substr(start, comma - start));
    }
    items.push_back(serials->substr(start));
    run_command_for_serials(items, command, kwargs);
  } else if (serials_file && !serials_file->empty()) {
    std::error_code error;
    if (!std::filesystem::exists(*serials_file, error)) {
      util::standard_logger::error("ERROR: serials file " + *serials_file + " does not exist");
      return 2;
    }
    run_command_for_serials(read_serials_file(*serials_file), command, kwargs);
  } else {
    parser.print_help(std::cout);
    return 255;
  }
  return 0;
}

int run_main(int argc, const char* const argv[]) {
  util::suppress_noisy_loggers();
  ArgsParser parser = args_parser();
  grammar::offer_completion(parser.parser);
  ValueMap parsed = parser.parser.parse_args(argc, argv);

  if (parsed.get("help").truthy()) {
    print_grouped_help(parser);
    return 0;
  }
  const auto command = optional_text(parsed.get("subparser"));
  if (!command) {
    print_grouped_help(parser);
    return 255;
  }
  const auto s = optional_text(parsed.get("s"));
  const auto positional = optional_text(parsed.get("serial"));
  const std::optional<std::string> serial = s && !s->empty() ? s : positional;

  ValueMap kwargs = parsed;
  for (const char* taken : {"help", "subparser", "s", "serial", "serials", "serials_file"}) kwargs.erase(taken);

  handle_signals();
  return dispatch(parsed, *command, serial, std::move(kwargs), parser.parser);
}

// Output that could not all be written (the reader went away) fails the run,
// also where it went out through std::cout (the help texts).
void check_standard_output() {
  if (std::cout.flush() && std::fflush(stdout) == 0 && !std::ferror(stdout)) return;
  util::raise_output_error(errno != 0 ? errno : EIO);
}

// A standard stream that was closed when the tool started (2>&-) is held by
// a descriptor that takes no writes: the next file or socket the tool opens
// would otherwise get its number, and the tool's output would go into it.
// Writes to it fail, like writes to the closed stream.
void hold_closed_standard_streams() {
  for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(stream, F_GETFD) != -1 || errno != EBADF) continue;
    const int held = ::open("/dev/null", O_RDONLY);
    if (held >= 0 && held != stream) {
      ::dup2(held, stream);
      ::close(held);
    }
  }
}

}  // namespace

int tavik_main(int argc, const char* const argv[]) {
  hold_closed_standard_streams();
  // A reader that went away (a pipe into `head`) is a printing failure like
  // any other, not a signal that ends the process.
  ::signal(SIGPIPE, SIG_IGN);
  util::standard_logger::set_level(static_cast<int>(util::Level::Warning));
  // A shell asking for completions gets them whatever the settings: their
  // error line on standard output would become the shell's completions.
  if (grammar::completion_requested()) grammar::offer_completion(args_parser().parser);
  try {
    tool_state();  // loads the settings before the command line is read; may end the process with status 5
  } catch (const std::exception& failure) {
    util::standard_logger::error("ERROR: cannot load the settings: " + std::string(failure.what()));
    return 1;
  }
  try {
    const int status = run_main(argc, argv);
    check_standard_output();
    // A line lost on standard error (a full disk, a reader that went away)
    // fails the run as well; there is nowhere left to report it.
    return std::ferror(stderr) ? 1 : status;
  } catch (const std::exception& failure) {
    std::cout.flush();
    util::write_output(stderr, "Traceback (most recent call last):\n" +
                                   shown_lines_on_stderr(util::format_trace(failure)) + "\n");
    return 1;
  }
}

}  // namespace quarn_vorare::cli
