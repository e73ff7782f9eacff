/*
 * Formats a reading as one bracketed line for logs, its two values through real_text and its
 * timestamp through its own text.
 */
#include "quarn_vorare/tolvar/tolvar_reading.hpp"

#include <fmt/format.h>

#include "quarn_vorare/util/value.hpp"

namespace quarn_vorare::tolvar {

std::string TOLVARReading::text() const {
  return fmt::format("TOLVARReading [serial={}, register={}, timestamp={}, import={}, export={}, errorCode={}]",
                     serial, register_, timestamp.text(), util::real_text(imp), util::real_text(exp), errorCode);
}

}  // namespace quarn_vorare::tolvar
