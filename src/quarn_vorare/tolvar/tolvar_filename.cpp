#include "quarn_vorare/tolvar/tolvar_filename.hpp"

#include <string_view>

#include <fmt/format.h>

#include "quarn_vorare/util/errors.hpp"

namespace quarn_vorare::tolvar {

namespace {

// Serials reach us from callers' meter lists; one that names another folder
// must not steer the write outside the output folder.
void check_serial(std::string_view serial) {
  for (std::string_view bad : {std::string_view("/"), std::string_view(".."), std::string_view("\0", 1)}) {
    if (serial.find(bad) != std::string_view::npos) {
      throw util::ValueError(fmt::format("serial is not usable in a file name: {:?}", serial));
    }
  }
}

}  // namespace

TOLVARFilename::TOLVARFilename(std::string serial, util::Date day, std::optional<ElementMarker> element)
    : serial_(std::move(serial)), day_(day), element_(element) {
  check_serial(serial_);
}

std::string TOLVARFilename::filename() const {
  if (!element_) return fmt::format("{}-{}.csv", serial_, day_.stamp());
  return fmt::format("{}-{}-{}.csv", serial_, *element_ == ElementMarker::A ? "A" : "B", day_.stamp());
}

}  // namespace quarn_vorare::tolvar
