// Names of TOLVAR CSV files: one file per meter, element and day, named
// "<serial>[-<element>]-<YYYYMMDD>.csv" so that the replica tools can take
// the day from the name's end.
#pragma once

#include <optional>
#include <string>

#include "quarn_vorare/util/datetime.hpp"

namespace quarn_vorare::tolvar {

// The meter element of a twin-element meter.
enum class ElementMarker { A, B };

class TOLVARFilename {
 public:
  // Fails with ValueError for a serial that could take the name out of its
  // folder ("/", "..", NUL).
  TOLVARFilename(std::string serial, util::Date day, std::optional<ElementMarker> element);

  // A plain file name, without a folder.
  std::string filename() const;

 private:
  std::string serial_;
  util::Date day_;
  std::optional<ElementMarker> element_;
};

}  // namespace quarn_vorare::tolvar
