// JSON documents that are shown again rather than computed with: the
// operator tool re-indents the mediator's answers with this, so that every
// number comes out with the characters it came with (a whole number beyond
// 64 bits, 1.10 or 1e5 would lose them on the way through a double).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn_vorare::util {

struct JsonNode {
  enum class Kind { Null, Flag, Number, Text, List, Map };

  Kind kind = Kind::Null;
  bool flag = false;
  // A number: its characters as written; a text: the decoded text.
  std::string text{};
  std::vector<JsonNode> items{};
  // In the order written; a key written twice keeps its first place and its
  // last value.
  std::vector<std::pair<std::string, JsonNode>> members{};

  // The member of a map with this key, else nothing.
  const JsonNode* find(std::string_view key) const;
  // A number written without a fraction or exponent, as a 64-bit integer; a
  // whole number beyond that range gives the nearest end of the range.
  std::optional<std::int64_t> whole_number() const;
};

// Parses like parse_json_text (util/value.hpp), with its failures: a
// nlohmann::json::exception for malformed text (invalid UTF-8 included) and
// for nesting deeper than MAX_JSON_DEPTH. Unlike it, a number beyond a
// double's range (1e400) is taken like any other number. Time and memory
// grow in step with the text's length, however many keys a map holds.
JsonNode parse_json_as_written(std::string_view text);

// Writes the document: indent < 0 is compact, else that many blanks per
// level with ": " after keys; ensure_ascii writes \u escapes (surrogate pairs
// beyond U+FFFF). Texts are escaped as nlohmann's writer escapes them;
// numbers are copied as written.
std::string dump_json_as_written(const JsonNode& node, int indent = -1, bool ensure_ascii = false);

}  // namespace quarn_vorare::util
