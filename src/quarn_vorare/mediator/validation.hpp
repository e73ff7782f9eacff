// Checks and command-line converters for the values an operator gives for
// meter reads and writes: event-log block indexes, rates, decimal amounts
// and on/off flags. Used by tavik's argument parser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quarn_vorare/util/decimal.hpp"

namespace quarn_vorare::mediator {

// Typed checks: return the value unchanged or fail with util::ValueError.
std::int64_t valid_event_log_idx(std::int64_t idx);
util::Decimal valid_rate(const util::Decimal& rate);
util::Decimal valid_decimal(const util::Decimal& value);

// Command-line converters: return the converted value or fail with
// util::ArgumentTypeError. An absent argument is std::nullopt.
std::int64_t cli_valid_event_log_idx(const std::optional<std::string>& idx);
util::Decimal cli_valid_decimal(const std::optional<std::string>& rate);
util::Decimal cli_valid_rate(const std::optional<std::string>& rate);
bool cli_valid_switch(std::string_view bool_str);

}  // namespace quarn_vorare::mediator
