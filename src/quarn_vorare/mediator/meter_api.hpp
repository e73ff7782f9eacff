// Both meter API classes as one object, as the operator tool's facade holds
// them, and the entry point that builds it. Header only: the tool includes it
// without linking the API libraries, which it loads only when it builds its
// facade.
//
// Loading, for the tool:
//   void* lib = dlopen(METER_API_LIBRARY, RTLD_NOW | RTLD_NODELETE);
//   auto open = reinterpret_cast<MeterAPIOpen>(dlsym(lib, METER_API_OPEN_SYMBOL));
//   std::unique_ptr<MeterAPI> api(open(address_or_nullptr, level_or_nullptr));
// The library loads quarn_vorare_api_prepay with it. RTLD_NODELETE keeps the
// code of the objects it made in place however the handle is used later.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quarn_vorare/util/value.hpp"

namespace quarn_vorare::mediator {

class MeterAPI {
 public:
  virtual ~MeterAPI() = default;

  // Whether an operation of this name takes the serial first; absent when
  // neither class has one. VorarePrepayAPI is asked first, then
  // VorareMeterManagementAPI.
  virtual std::optional<bool> takes_serial(std::string_view name) const = 0;

  // Runs the operation of this name, found as takes_serial finds it, with the
  // serial (unused when it takes none) and the command's options as named
  // arguments: texts, flags, whole numbers, util::Decimal, util::DateTime and
  // the settings as their member names. Fails with util::KeyError for an
  // unknown name, util::TypeError for a missing or unexpected argument, and
  // MediatorClientException for every failure of the mediator or the meter.
  virtual util::Value call(std::string_view name, const std::string& serial, const util::ValueMap& kwargs) = 0;
};

// MeterAPI* quarn_vorare_meter_api_open(const char* mediator_address,
//                                       const int* logging_level);
// A new object that the caller owns, both APIs on one mediator client.
// `mediator_address` null: none given ("0.0.0.0:50051"); `logging_level`
// null: the loggers' threshold stays. Failures leave as C++ exceptions (a
// half-configured set of certificate variables: util::ValueError).
using MeterAPIOpen = MeterAPI* (*)(const char* mediator_address, const int* logging_level);
inline constexpr const char* METER_API_LIBRARY = "libquarn_vorare_api_management.so";
inline constexpr const char* METER_API_OPEN_SYMBOL = "quarn_vorare_meter_api_open";

}  // namespace quarn_vorare::mediator
