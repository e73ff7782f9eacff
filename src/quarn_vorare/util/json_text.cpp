#include "quarn_vorare/util/json_text.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <limits>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quarn_vorare/util/value.hpp"

namespace quarn_vorare::util {
namespace {

using Json = nlohmann::ordered_json;

bool digit(char c) { return c >= '0' && c <= '9'; }
bool number_start(char c) { return c == '-' || digit(c); }
bool number_part(char c) { return number_start(c) || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// A whole token in JSON's number grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool json_number(std::string_view token) {
  std::size_t at = 0;
  auto digits = [&] {
    const std::size_t start = at;
    while (at < token.size() && digit(token[at])) ++at;
    return at > start;
  };
  if (at < token.size() && token[at] == '-') ++at;
  if (at < token.size() && token[at] == '0') ++at;
  else if (!digits()) return false;
  if (at < token.size() && token[at] == '.' && (++at, !digits())) return false;
  if (at < token.size() && (token[at] == 'e' || token[at] == 'E')) {
    ++at;
    if (at < token.size() && (token[at] == '+' || token[at] == '-')) ++at;
    if (!digits()) return false;
  }
  return at == token.size();
}

// A number token that a double cannot hold (1e400, a whole number of 400
// digits; or 1e-400, which the reader takes as 0).
bool beyond_double(std::string_view token) {
  double value = 0;
  return json_number(token) &&
         std::from_chars(token.data(), token.data() + token.size(), value).ec == std::errc::result_out_of_range;
}

// The number tokens of a JSON text in the order written. The JSON reader
// hands whole numbers over as values only, so their characters are taken
// from the text itself; the reader reports numbers in the same order.
class NumberTokens {
 public:
  explicit NumberTokens(std::string_view text) : text_(text) {}

  std::string next() {
    const auto [start, size] = next_token();
    return std::string(text_.substr(start, size));
  }

  // Where the next number token starts, and its length.
  std::pair<std::size_t, std::size_t> next_token() {
    while (at_ < text_.size() && !number_start(text_[at_])) {
      if (text_[at_] == '"') skip_string();
      else ++at_;
    }
    const std::size_t start = at_;
    while (at_ < text_.size() && number_part(text_[at_])) ++at_;
    return {start, at_ - start};
  }

 private:
  void skip_string() {
    for (++at_; at_ < text_.size() && text_[at_] != '"'; ++at_) {
      if (text_[at_] == '\\') ++at_;
    }
    ++at_;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// The text as the JSON reader is given it: the reader refuses a number beyond
// a double ("number overflow"), which is still a valid JSON number and is
// shown as written, so each such number stands as a 0 padded with blanks to
// its length (every position in the text stays where it was). The builder
// takes every number's characters from the text as written.
std::string_view readable(std::string_view text, std::string& changed) {
  NumberTokens tokens(text);
  for (auto [start, size] = tokens.next_token(); size > 0; std::tie(start, size) = tokens.next_token()) {
    if (!beyond_double(text.substr(start, size))) continue;
    if (changed.empty()) changed = text;
    changed.replace(start, size, "0" + std::string(size - 1, ' '));
  }
  return changed.empty() ? text : std::string_view(changed);
}

// How many members or items each container of the text holds, in the order
// in which the containers open: the builder sizes each one once, where
// growing it would move every member again at each step. For a malformed
// text the counts are only hints.
std::vector<std::size_t> container_sizes(std::string_view text) {
  std::vector<std::size_t> sizes;
  std::vector<std::size_t> open;  // places in `sizes`
  bool empty = true;              // nothing seen yet in the innermost container
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '}' || c == ']') {
      if (!open.empty()) open.pop_back();
      empty = false;
      continue;
    }
    if (!open.empty() && empty) sizes[open.back()] = 1;
    empty = false;
    if (c == '"') {
      for (++at; at < text.size() && text[at] != '"'; ++at) {
        if (text[at] == '\\') ++at;
      }
    } else if (c == ',' && !open.empty()) {
      ++sizes[open.back()];
    } else if (c == '{' || c == '[') {
      open.push_back(sizes.size());
      sizes.push_back(0);
      empty = true;
    }
  }
  return sizes;
}

// The keys of one open map, by their place among its members: open
// addressing over the members' own keys, so that a repeated key is found in
// constant time without a copy of every key.
class KeyIndex {
 public:
  // `expected`: how many keys the map is expected to hold; 0 allocates
  // nothing (a list, an empty map).
  explicit KeyIndex(std::size_t expected) {
    if (expected > 0) resize(expected);
  }

  // The place of the key among the members, after adding it at the end
  // when it is new.
  std::size_t place(std::vector<std::pair<std::string, JsonNode>>& members, std::string& key) {
    if (2 * (members.size() + 1) > slots_.size()) rebuild(members, members.size() + 1);
    std::size_t slot = std::hash<std::string_view>{}(key) & (slots_.size() - 1);
    for (; slots_[slot] != 0; slot = (slot + 1) & (slots_.size() - 1)) {
      if (members[slots_[slot] - 1].first == key) return slots_[slot] - 1;
    }
    members.emplace_back(std::move(key), JsonNode{});
    slots_[slot] = members.size();
    return members.size() - 1;
  }

 private:
  void resize(std::size_t expected) { slots_.assign(std::bit_ceil(std::max<std::size_t>(2 * expected, 8)), 0); }

  void rebuild(const std::vector<std::pair<std::string, JsonNode>>& members, std::size_t expected) {
    resize(expected);
    for (std::size_t i = 0; i < members.size(); ++i) {
      std::size_t slot = std::hash<std::string_view>{}(members[i].first) & (slots_.size() - 1);
      while (slots_[slot] != 0) slot = (slot + 1) & (slots_.size() - 1);
      slots_[slot] = i + 1;
    }
  }

  std::vector<std::size_t> slots_;  // a member's place + 1; 0: free
};

// Builds the document from the reader's events.
class Builder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit Builder(std::string_view text) : numbers_(text), sizes_(container_sizes(text)) {}

  JsonNode take() { return std::move(root_); }

  bool null() { return place({}), true; }
  bool boolean(bool value) {
    place({.kind = JsonNode::Kind::Flag, .flag = value});
    return true;
  }
  bool number_integer(number_integer_t) { return number(); }
  bool number_unsigned(number_unsigned_t) { return number(); }
  bool number_float(number_float_t, const string_t&) { return number(); }
  bool string(string_t& value) {
    place({.kind = JsonNode::Kind::Text, .text = std::move(value)});
    return true;
  }
  bool binary(binary_t&) { return false; }  // never raised when reading JSON text

  bool start_object(std::size_t) { return open(JsonNode::Kind::Map); }
  bool start_array(std::size_t) { return open(JsonNode::Kind::List); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // A key written again is found by the open map's index of its keys: a
  // search through the members would make a map of many keys take time
  // growing with their square.
  bool key(string_t& key) {
    auto& members = open_.back()->members;
    pending_ = &members[keys_.back().place(members, key)].second;
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& failure) {
    throw failure;
  }

 private:
  bool number() {
    place({.kind = JsonNode::Kind::Number, .text = numbers_.next()});
    return true;
  }

  // The containers already open bound the depth: walking a document nested
  // deeper would run out of stack.
  bool open(JsonNode::Kind kind) {
    if (open_.size() >= static_cast<std::size_t>(MAX_JSON_DEPTH)) {
      throw Json::parse_error::create(101, 0, fmt::format("JSON nested deeper than {} levels", MAX_JSON_DEPTH),
                                      nullptr);
    }
    JsonNode& opened = place({.kind = kind});
    const std::size_t size = opened_ < sizes_.size() ? sizes_[opened_] : 0;
    ++opened_;
    if (kind == JsonNode::Kind::Map) opened.members.reserve(size);
    else opened.items.reserve(size);
    open_.push_back(&opened);
    keys_.emplace_back(kind == JsonNode::Kind::Map ? size : 0);
    return true;
  }

  bool close() {
    open_.pop_back();
    keys_.pop_back();
    return true;
  }

  // A node's place stays put while it is open: only the innermost open
  // container grows.
  JsonNode& place(JsonNode node) {
    if (open_.empty()) return root_ = std::move(node);
    JsonNode& container = *open_.back();
    if (container.kind == JsonNode::Kind::List) return container.items.emplace_back(std::move(node));
    return *pending_ = std::move(node);
  }

  NumberTokens numbers_;
  JsonNode root_;
  std::vector<JsonNode*> open_;
  std::vector<std::size_t> sizes_;  // container_sizes of the text
  std::size_t opened_ = 0;          // containers opened so far
  std::vector<KeyIndex> keys_;      // per open container
  JsonNode* pending_ = nullptr;
};

std::string quoted(const std::string& text, bool ensure_ascii) {
  return Json(text).dump(-1, ' ', ensure_ascii, Json::error_handler_t::replace);
}

void write(const JsonNode& node, int indent, bool ensure_ascii, int level, std::string& out) {
  const bool pretty = indent >= 0;
  const auto line_start = [&](int depth) {
    if (pretty) out += "\n" + std::string(static_cast<std::size_t>(indent * depth), ' ');
  };
  switch (node.kind) {
    case JsonNode::Kind::Null: out += "null"; return;
    case JsonNode::Kind::Flag: out += node.flag ? "true" : "false"; return;
    case JsonNode::Kind::Number: out += node.text; return;
    case JsonNode::Kind::Text: out += quoted(node.text, ensure_ascii); return;
    case JsonNode::Kind::List:
      if (node.items.empty()) {
        out += "[]";
        return;
      }
      out += "[";
      for (std::size_t i = 0; i < node.items.size(); ++i) {
        if (i > 0) out += ",";
        line_start(level + 1);
        write(node.items[i], indent, ensure_ascii, level + 1, out);
      }
      line_start(level);
      out += "]";
      return;
    case JsonNode::Kind::Map:
      if (node.members.empty()) {
        out += "{}";
        return;
      }
      out += "{";
      for (std::size_t i = 0; i < node.members.size(); ++i) {
        if (i > 0) out += ",";
        line_start(level + 1);
        out += quoted(node.members[i].first, ensure_ascii) + (pretty ? ": " : ":");
        write(node.members[i].second, indent, ensure_ascii, level + 1, out);
      }
      line_start(level);
      out += "}";
      return;
  }
}

}  // namespace

const JsonNode* JsonNode::find(std::string_view key) const {
  if (kind != Kind::Map) return nullptr;
  auto found = std::find_if(members.begin(), members.end(), [&](const auto& member) { return member.first == key; });
  return found == members.end() ? nullptr : &found->second;
}

std::optional<std::int64_t> JsonNode::whole_number() const {
  if (kind != Kind::Number || text.find_first_of(".eE") != std::string::npos) return std::nullopt;
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error == std::errc::result_out_of_range) {
    return text.starts_with('-') ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

JsonNode parse_json_as_written(std::string_view text) {
  refuse_nul_bytes(text);
  std::string changed;
  const std::string_view read = readable(text, changed);
  Builder builder(text);
  Json::sax_parse(read.begin(), read.end(), &builder);
  return builder.take();
}

std::string dump_json_as_written(const JsonNode& node, int indent, bool ensure_ascii) {
  std::string out;
  write(node, indent, ensure_ascii, 0, out);
  return out;
}

}  // namespace quarn_vorare::util
