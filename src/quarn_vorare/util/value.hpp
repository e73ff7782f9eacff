// The one dynamic value type: database rows, update maps, API results and log
// fields. Holds null, flag, integer, real, text, exact decimal, date,
// date-time, list or ordered map, with its JSON and text forms.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarn_vorare/util/datetime.hpp"
#include "quarn_vorare/util/decimal.hpp"

namespace quarn_vorare::util {

class Value;

// Map that keeps insertion order; assigning to an existing key keeps its place.
class ValueMap {
 public:
  using Entry = std::pair<std::string, Value>;
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  ValueMap() = default;
  ValueMap(std::initializer_list<Entry> entries);

  bool contains(std::string_view key) const;
  // Fails with KeyError (the key as message) when missing.
  const Value& at(std::string_view key) const;
  Value& at(std::string_view key);
  // Null Value when missing.
  const Value& get(std::string_view key) const;
  // Inserts null when missing.
  Value& operator[](std::string_view key);
  void set(std::string key, Value value);
  bool erase(std::string_view key);

  std::size_t size() const;
  bool empty() const;
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  bool operator==(const ValueMap& other) const;

 private:
  std::vector<Entry> entries_;
};

using ValueList = std::vector<Value>;

class Value {
 public:
  enum class Kind { Null, Flag, Integer, Real, Text, Decimal, Date, DateTime, List, Map };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool flag) : data_(flag) {}
  Value(int number) : data_(std::int64_t{number}) {}
  Value(long number) : data_(std::int64_t{number}) {}
  Value(long long number) : data_(std::int64_t{number}) {}
  Value(unsigned number) : data_(std::int64_t{number}) {}
  Value(double real) : data_(real) {}
  Value(const char* text) : data_(std::string(text)) {}
  Value(std::string text) : data_(std::move(text)) {}
  Value(std::string_view text) : data_(std::string(text)) {}
  Value(util::Decimal number) : data_(std::move(number)) {}
  Value(util::Date day) : data_(day) {}
  Value(util::DateTime moment) : data_(std::move(moment)) {}
  Value(ValueList list) : data_(std::move(list)) {}
  Value(ValueMap map) : data_(std::move(map)) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_flag() const { return kind() == Kind::Flag; }
  bool is_integer() const { return kind() == Kind::Integer; }
  bool is_real() const { return kind() == Kind::Real; }
  bool is_text() const { return kind() == Kind::Text; }
  bool is_decimal() const { return kind() == Kind::Decimal; }
  bool is_date() const { return kind() == Kind::Date; }
  bool is_datetime() const { return kind() == Kind::DateTime; }
  bool is_list() const { return kind() == Kind::List; }
  bool is_map() const { return kind() == Kind::Map; }

  // Typed access; each fails with TypeError when the kind differs.
  bool as_flag() const;
  std::int64_t as_integer() const;
  double as_real() const;  // an integer is widened
  const std::string& as_text() const;
  const util::Decimal& as_decimal() const;
  const util::Date& as_date() const;
  const util::DateTime& as_datetime() const;
  const ValueList& as_list() const;
  ValueList& as_list();
  const ValueMap& as_map() const;
  ValueMap& as_map();

  // Python-like truth: null, false, 0, 0.0, zero decimal and empty text, list
  // or map are false.
  bool truthy() const;

  // Text form: None, True/False, integer digits, a real by real_text(), text
  // unchanged, a decimal's to-scientific-string, a date YYYY-MM-DD, a
  // date-time by DateTime::text(); lists and maps as compact JSON.
  std::string text() const;

  // JSON form: dates as YYYY-MM-DD, date-times as ISO-8601 with "T", decimals
  // as JSON strings of their to-scientific-string text (a JSON number would
  // pass through a double and lose digits and the written exponent),
  // non-finite reals as their text ("nan", "inf", "-inf").
  nlohmann::ordered_json to_json() const;
  // From JSON: numbers written without a fraction or exponent become
  // integers, others reals; a whole number beyond the 64-bit signed range
  // becomes a real, as the JSON reader already does beyond 64 unsigned bits.
  static Value from_json(const nlohmann::ordered_json& json);
  // Parses JSON text; fails with ValueError on malformed input (invalid
  // UTF-8 included, numbers beyond a double's range, nesting deeper than
  // MAX_JSON_DEPTH).
  static Value parse_json(std::string_view text);
  // Serialises: indent < 0 is compact; ensure_ascii writes \u escapes
  // (surrogate pairs beyond U+FFFF). Invalid UTF-8 in a text is written as
  // U+FFFD. Reals are written by the JSON writer, which uses exponent form
  // from 1e+15 on (real_text() from 1e+16).
  std::string dump(int indent = -1, bool ensure_ascii = false) const;

  bool operator==(const Value& other) const { return data_ == other.data_; }

 private:
  std::variant<std::monostate, bool, std::int64_t, double, std::string, util::Decimal, util::Date,
               util::DateTime, ValueList, ValueMap>
      data_;
};

// JSON documents nested deeper than this are refused by parse_json_text: the
// recursive walks over a document (conversion to Value, the JSON writer) would
// run out of stack on one, and no peer or file of this system nests so deep.
inline constexpr int MAX_JSON_DEPTH = 256;

// Parses JSON text like nlohmann::ordered_json::parse, and fails with its
// parse_error for a document nested deeper than MAX_JSON_DEPTH and for a text
// holding a NUL byte (refuse_nul_bytes). Every failure is a
// nlohmann::json::exception (a number beyond a double's range is its
// out_of_range).
nlohmann::ordered_json parse_json_text(std::string_view text);

// Fails with nlohmann's parse_error, as for any other malformed text, when
// the text holds a NUL byte. nlohmann's reader takes a NUL as the end of its
// input, so "[1]\0[2]" would read as [1] and the rest be dropped unseen; a
// raw NUL is never part of JSON text. parse_json_text and
// parse_json_as_written (util/json_text.hpp) call it before nlohmann sees
// the text.
void refuse_nul_bytes(std::string_view text);

// Defined here, where Value is complete: a vector's size needs its element's
// size.
inline std::size_t ValueMap::size() const { return entries_.size(); }
inline bool ValueMap::empty() const { return entries_.empty(); }

// The shortest text that reads back to the same double, Python style:
// 12.0, -0.0, 0.1, 1e-05, 2.5e+16, nan, inf, -inf.
std::string real_text(double value);

}  // namespace quarn_vorare::util
