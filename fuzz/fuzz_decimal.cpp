// Decimal::parse on any text; an accepted number's text form reads back to
// the same digits and exponent.
#include "fuzz_support.hpp"
#include "quarn_vorare/util/decimal.hpp"

using quarn_vorare::util::Decimal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = qv_fuzz::split(qv_fuzz::as_text(data, size));
  std::vector<Decimal> numbers;
  for (const std::string& part : parts) {
    const auto number = Decimal::parse(part);
    if (!number) continue;
    const auto again = Decimal::parse(number->to_string());
    if (!again || !again->same_representation(*number)) std::abort();
    numbers.push_back(*number);
  }
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    if ((numbers[i - 1] <=> numbers[i]) != (0 <=> (numbers[i] <=> numbers[i - 1]))) std::abort();
  }
  return 0;
}
