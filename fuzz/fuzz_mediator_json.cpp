// The mediator's JSON answers as the operator tool shows them: what the
// reader accepts is written again with every number as it came, and what it
// writes reads back to the same document.
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "quarn_vorare/util/json_text.hpp"
#include "quarn_vorare/util/utf8.hpp"

namespace qv = quarn_vorare::util;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = qv_fuzz::as_text(data, size);
  qv::utf8_display_width(text);
  qv::JsonNode node;
  try {
    node = qv::parse_json_as_written(text);
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  for (const int indent : {-1, 2}) {
    const std::string written = qv::dump_json_as_written(node, indent, true);
    // Valid UTF-8 in, so nothing is replaced: the text reads back the same.
    if (qv::dump_json_as_written(qv::parse_json_as_written(written), indent, true) != written) std::abort();
  }
  return 0;
}
