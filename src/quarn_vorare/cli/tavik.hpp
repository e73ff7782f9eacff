// The operator tool tavik: start-up, the choice of serials, the dispatch of a
// command to the operator facade TAVIKCLI, the printing of results, and the
// facade's own commands (environment switch, version, info, clock drift and
// the meter list).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_vorare/util/config.hpp"
#include "quarn_vorare/util/console.hpp"
#include "quarn_vorare/util/value.hpp"

namespace quarn_vorare::cli {

// The read commands whose single value prints as "name=value".
bool is_simple_read_command(std::string_view command);

// One operation found by a command's name: whether it takes the serial
// first, and the call with the remaining named arguments.
struct Operation {
  bool takes_serial = false;
  std::function<util::Value(const std::optional<std::string>& serial, const util::ValueMap& kwargs)> call;
};

// The settings and mediator address the tool loaded when it started.
struct ToolState {
  util::SettingsRecord config;
  std::optional<std::string> MEDIATOR_SERVER;
};
const ToolState& tool_state();

// The process's console on standard error, made on first use.
util::Console& get_console();

// The meter API part of a facade: the operations of VorarePrepayAPI, then
// of VorareMeterManagementAPI, by name. Loaded when a facade is constructed.
class MeterApiPart {
 public:
  virtual ~MeterApiPart() = default;
  virtual std::optional<Operation> find(std::string_view name) = 0;
};

// Builds the API part for a mediator address and logging level; replaceable
// so the dispatch can be exercised without loading the meter API libraries.
using ApiLoader = std::function<std::unique_ptr<MeterApiPart>(const std::optional<std::string>& mediator_address,
                                                              const std::optional<int>& logging_level)>;
ApiLoader& api_loader();

class TAVIKCLI {
 public:
  explicit TAVIKCLI(std::optional<std::string> serial = std::nullopt, std::optional<std::string> emnify_id = std::nullopt,
                    std::optional<int> logging_level = 20);

  // The facade's own operation of that name, else the API part's.
  std::optional<Operation> find(std::string_view name);

  void env_set(const std::string& env);
  void env_show();
  void version();
  void info(const std::string& serial);
  void clock_drift(const std::string& serial);
  void list(bool json_output, const std::optional<std::string>& esco);

  std::optional<std::string> serial;
  util::Value supabase;

 private:
  util::Value call_api(std::string_view name, const std::optional<std::string>& serial, const util::ValueMap& kwargs);
  std::unique_ptr<MeterApiPart> api_;
};

// The coloured dots of the meter list.
std::string rich_signal_circle(std::optional<std::int64_t> csq);
std::string rich_status_circle(std::string_view color);

// A result as the tool prints it: JSON with two-space indentation and
// \u escapes for maps and lists (values JSON cannot hold as their text),
// "name=value" for the simple reads, the value's text otherwise.
std::optional<std::string> format_result(std::string_view command, const util::Value& result);
std::string to_output_json(const util::Value& value);

void run_command(const std::optional<std::string>& serial, const std::string& command, util::ValueMap kwargs);
void run_command_for_serials(const std::vector<std::string>& serial_list, const std::string& command,
                             const util::ValueMap& kwargs);

// Start-up (standard logger, settings) and main; returns the exit status.
int tavik_main(int argc, const char* const argv[]);

}  // namespace quarn_vorare::cli
