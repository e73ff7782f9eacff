// The operator's settings on disk: one settings file per environment in
// ~/.quarn and the link vorare.env to the active one. Used by tavik.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarn_vorare::util {

// The settings record: fourteen keys in a fixed order, each with its
// variable's text or no value when the variable is unset.
using SettingsRecord = std::vector<std::pair<std::string, std::optional<std::string>>>;

// ~/.quarn and ~/.quarn/vorare.env, worked out once.
const std::string& CONFIG_DIR();
const std::string& TAVIK_CONFIG_FILE();

// Loads the active settings file into the environment (never overriding a
// variable already set) and returns the record. Without the file and without
// the minimum environment, prints the error line and ends the process with
// status 5.
SettingsRecord load_config();

// Points the active link at ~/.quarn/vorare.<env>.env.
void set_config(const std::string& env);

// The value of one key of a record (no value when absent or unset).
std::optional<std::string> setting(const SettingsRecord& record, std::string_view key);

}  // namespace quarn_vorare::util
