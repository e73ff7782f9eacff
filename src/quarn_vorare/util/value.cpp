/*
 * Implements the dynamic Value and its insertion-ordered ValueMap. It covers typed accessors that
 * throw TypeError on a kind mismatch, Python-like truth and text forms, and conversion to and from
 * nlohmann's ordered JSON. ValueMap keeps its entries in a vector and finds keys by a linear scan,
 * so insertion order survives and lookups cost time in proportion to the map's size. Parsing runs
 * parse_json, then parse_json_text (NUL and depth checks), then from_json, and nlohmann exceptions
 * come out as ValueError. real_text lays out doubles for text() and for non-finite reals in
 * to_json().
 */
#include "quarn_vorare/util/value.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "quarn_vorare/util/errors.hpp"

namespace quarn_vorare::util {

namespace {

using Json = nlohmann::ordered_json;

// Indexed by the numeric value of a Kind, so its order must follow the Kind enum, which itself
// follows the variant's alternatives.
constexpr std::array<std::string_view, 10> kKindNames = {
    "null", "flag", "integer", "real", "text", "decimal", "date", "date-time", "list", "map"};

[[noreturn]] void wrong_kind(Value::Kind have, Value::Kind want) {
  throw TypeError(fmt::format("value is {}, not {}", kKindNames[static_cast<std::size_t>(have)],
                              kKindNames[static_cast<std::size_t>(want)]));
}

template <typename Map>
auto find_key(Map& map, std::string_view key) {
  // One template serves const and non-const maps, giving back the matching iterator type; end()
  // when no entry has the key.
  return std::find_if(map.begin(), map.end(), [&](const auto& entry) { return entry.first == key; });
}

// A function-local static gives get() a lasting null to return by reference for a missing key.
const Value& null_value() {
  static const Value null;
  return null;
}

}  // namespace

// Goes through set, so a key repeated in the list keeps its first place and takes the last value:
// {{"a",1},{"b",2},{"a",3}} holds a=3 then b=2.
ValueMap::ValueMap(std::initializer_list<Entry> entries) {
  for (const auto& [key, value] : entries) set(key, value);
}

bool ValueMap::contains(std::string_view key) const {
  return find_key(*this, key) != end();
}

const Value& ValueMap::at(std::string_view key) const {
  const auto found = find_key(*this, key);
  if (found == end()) throw KeyError(std::string(key));
  return found->second;
}

Value& ValueMap::at(std::string_view key) {
  // Reuses the const lookup; casting the const away is valid because this object itself is not
  // const.
  return const_cast<Value&>(static_cast<const ValueMap&>(*this).at(key));
}

const Value& ValueMap::get(std::string_view key) const {
  const auto found = find_key(*this, key);
  return found == end() ? null_value() : found->second;
}

Value& ValueMap::operator[](std::string_view key) {
  const auto found = find_key(*this, key);
  if (found != end()) return found->second;
  // Appending may reallocate the vector, so references taken earlier from at or operator[] must
  // not be kept across it.
  return entries_.emplace_back(std::string(key), Value()).second;
}

void ValueMap::set(std::string key, Value value) { (*this)[key] = std::move(value); }

bool ValueMap::erase(std::string_view key) {
  const auto found = find_key(*this, key);
  if (found == end()) return false;
  entries_.erase(found);
  return true;
}

// Like a dictionary: the same keys with equal values, in any order.
bool ValueMap::operator==(const ValueMap& other) const {
  // Order is ignored: with equal sizes, each key of this map is looked up in the other and its
  // value compared.
  if (size() != other.size()) return false;
  return std::all_of(begin(), end(), [&](const Entry& e) {
    return other.contains(e.first) && other.at(e.first) == e.second;
  });
}

// Fetches the alternative by the Kind's index, which relies on Kind listing the kinds in the
// variant's order. The reference forms point into this Value's storage.
#define QV_VALUE_ACCESSOR(Type, name, KindName)                         \
  Type Value::name() const {                                            \
    if (kind() != Kind::KindName) wrong_kind(kind(), Kind::KindName);   \
    return std::get<static_cast<std::size_t>(Kind::KindName)>(data_);   \
  }

QV_VALUE_ACCESSOR(bool, as_flag, Flag)
QV_VALUE_ACCESSOR(std::int64_t, as_integer, Integer)
QV_VALUE_ACCESSOR(const std::string&, as_text, Text)
QV_VALUE_ACCESSOR(const util::Decimal&, as_decimal, Decimal)
QV_VALUE_ACCESSOR(const util::Date&, as_date, Date)
QV_VALUE_ACCESSOR(const util::DateTime&, as_datetime, DateTime)
QV_VALUE_ACCESSOR(const ValueList&, as_list, List)
QV_VALUE_ACCESSOR(const ValueMap&, as_map, Map)

#undef QV_VALUE_ACCESSOR

ValueList& Value::as_list() { return const_cast<ValueList&>(std::as_const(*this).as_list()); }
ValueMap& Value::as_map() { return const_cast<ValueMap&>(std::as_const(*this).as_map()); }

double Value::as_real() const {
  // Integers widen to double, which can round beyond 2^53: 9007199254740993 reads as
  // 9007199254740992.0.
  if (is_integer()) return static_cast<double>(std::get<std::int64_t>(data_));
  if (!is_real()) wrong_kind(kind(), Kind::Real);
  return std::get<double>(data_);
}

bool Value::truthy() const {
  switch (kind()) {
    case Kind::Null: return false;
    case Kind::Flag: return as_flag();
    case Kind::Integer: return as_integer() != 0;
    case Kind::Real: return as_real() != 0.0;
    case Kind::Text: return !as_text().empty();
    case Kind::Decimal: return !as_decimal().is_zero();
    case Kind::List: return !as_list().empty();
    case Kind::Map: return !as_map().empty();
    // Dates and date-times have no false value.
    case Kind::Date:
    case Kind::DateTime: return true;
  }
  return true;
}

std::string Value::text() const {
  switch (kind()) {
    case Kind::Null: return "None";
    case Kind::Flag: return as_flag() ? "True" : "False";
    case Kind::Integer: return std::to_string(as_integer());
    case Kind::Real: return real_text(as_real());
    case Kind::Text: return as_text();
    case Kind::Decimal: return as_decimal().to_string();
    case Kind::Date: return as_date().isoformat();
    case Kind::DateTime: return as_datetime().text();
    case Kind::List:
    case Kind::Map: return dump();
  }
  return {};
}

Json Value::to_json() const {
  switch (kind()) {
    case Kind::Null: return nullptr;
    case Kind::Flag: return as_flag();
    case Kind::Integer: return as_integer();
    // JSON has no NaN or infinity, so these go as the strings "nan", "inf" or "-inf", and
    // from_json reads them back as text, not reals.
    case Kind::Real: return std::isfinite(as_real()) ? Json(as_real()) : Json(real_text(as_real()));
    case Kind::Text: return as_text();
    case Kind::Decimal: return as_decimal().to_string();
    case Kind::Date: return as_date().isoformat();
    case Kind::DateTime: return as_datetime().isoformat();
    case Kind::List: {
      Json json = Json::array();
      for (const auto& item : as_list()) json.push_back(item.to_json());
      return json;
    }
    case Kind::Map: {
      Json json = Json::object();
      for (const auto& [key, item] : as_map()) json[key] = item.to_json();
      return json;
    }
  }
  return nullptr;
}

Value Value::from_json(const Json& json) {
  switch (json.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return {};
    case Json::value_t::boolean: return json.get<bool>();
    // nlohmann stores non-negative numbers as unsigned, so this case sees only negative integers.
    case Json::value_t::number_integer: return json.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto number = json.get<std::uint64_t>();
      if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(number);
      }
      // Only values above the int64 maximum get here, and they round: 18446744073709551615 becomes
      // 1.8446744073709552e+19.
      return static_cast<double>(number);
    }
    case Json::value_t::number_float: return json.get<double>();
    case Json::value_t::string: return json.get<std::string>();
    case Json::value_t::array: {
      ValueList list;
      list.reserve(json.size());
      for (const auto& item : json) list.push_back(from_json(item));
      return list;
    }
    case Json::value_t::object: {
      ValueMap map;
      for (const auto& [key, item] : json.items()) map.set(key, from_json(item));
      return map;
    }
    case Json::value_t::binary: break;
  }
  // Only a binary JSON value gets here; parsing text never makes one.
  throw TypeError("JSON binary values have no value form");
}

Value Value::parse_json(std::string_view text) {
  try {
    return from_json(parse_json_text(text));
  } catch (const Json::exception& error) {
    // Only nlohmann exceptions are rewrapped; the TypeError from from_json passes through
    // unchanged.
    throw ValueError(error.what());
  }
}

nlohmann::ordered_json parse_json_text(std::string_view text) {
  refuse_nul_bytes(text);
  // `depth` counts the containers around the one starting.
  return Json::parse(text, [](int depth, Json::parse_event_t event, Json&) {
    const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    // The outermost container opens at depth 0, so 256 nested levels pass and the container that
    // would open at depth 256 is refused.
    if (opens && depth >= MAX_JSON_DEPTH) {
      // Thrown as a parse_error, so callers see the same exception type as for malformed text. The
      // position is 0 because the callback does not know it.
      throw Json::parse_error::create(101, 0, fmt::format("JSON nested deeper than {} levels", MAX_JSON_DEPTH), nullptr);
    }
    return true;
  });
}

void refuse_nul_bytes(std::string_view text) {
  // For "[1]\0[2]" the NUL sits at index 3 and is reported as byte 4.
  const auto at = text.find('\0');
  if (at == std::string_view::npos) return;
  // The byte counts from 1, as in the reader's own messages.
  throw Json::parse_error::create(101, at + 1, "syntax error - JSON text cannot hold a NUL byte", nullptr);
}

// Invalid UTF-8 in a text becomes U+FFFD rather than failing: values reach
// log lines and reports, which must still be written.
std::string Value::dump(int indent, bool ensure_ascii) const {
  // The replace handler puts U+FFFD in place of bad bytes, where the writer would otherwise throw.
  return to_json().dump(indent, ' ', ensure_ascii, Json::error_handler_t::replace);
}

std::string real_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest round-trip digits in scientific form ("d.ddde+XX"), then
  // laid out the way Python's repr lays them out.
  std::array<char, 64> buffer{};
  // Scientific form of the magnitude gives one leading digit and a signed exponent, e.g. 123.456
  // gives "1.23456e+02". The sign is added back below.
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), std::fabs(value),
                                    std::chars_format::scientific);
  const std::string_view scientific(buffer.data(), result.ptr - buffer.data());
  const auto e = scientific.find('e');
  std::string digits(scientific.substr(0, e));
  std::erase(digits, '.');
  int exponent = 0;
  const auto exponent_text = scientific.substr(e + 1);
  // Skips a leading '+', which from_chars does not accept.
  std::from_chars(exponent_text.data() + (exponent_text[0] == '+'),
                  exponent_text.data() + exponent_text.size(), exponent);

  // signbit rather than value < 0, so that -0.0 keeps its minus sign.
  std::string out = std::signbit(value) ? "-" : "";
  // Python's bounds: 1e-05 (exponent -5) and 2.5e+16 (exponent 16) stay in exponent form, with at
  // least two exponent digits.
  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    return out + fmt::format("e{}{:02}", exponent < 0 ? '-' : '+', std::abs(exponent));
  }
  // 0.01 has digits "1" and exponent -2: one zero after the point, giving "0.01".
  if (exponent < 0) return out + "0." + std::string(-exponent - 1, '0') + digits;
  const auto whole = static_cast<std::size_t>(exponent) + 1;
  // 12.0 has digits "12" and exponent 1: all digits are whole, so ".0" is appended. 1e15 pads with
  // zeros to "1000000000000000.0".
  if (digits.size() <= whole) return out + digits + std::string(whole - digits.size(), '0') + ".0";
  // 123.456 has digits "123456" and exponent 2: three whole digits, giving "123.456".
  return out + digits.substr(0, whole) + "." + digits.substr(whole);
}

}  // namespace quarn_vorare::util
