// One meter reading of the TOLVAR import/export format: what the TOLVAR CSV
// writer takes from callers that hold readings rather than profile records.
#pragma once

#include <cstdint>
#include <string>

#include "quarn_vorare/util/datetime.hpp"

namespace quarn_vorare::tolvar {

struct TOLVARReading {
  std::string serial;
  // `register` is a reserved word in C++, hence the trailing underscore.
  std::int64_t register_;
  util::DateTime timestamp;  // with or without a UTC offset
  double imp;
  double exp;
  std::int64_t errorCode;

  bool operator==(const TOLVARReading& other) const = default;

  // "TOLVARReading [serial=..., register=..., timestamp=..., import=...,
  // export=..., errorCode=...]"
  std::string text() const;
};

}  // namespace quarn_vorare::tolvar
