// The DNS resolver's reading of an answer on any reply, as A and as AAAA
// records.
#include "fuzz_support.hpp"
#include "quarn_vorare/orchestrate/adapter/dns_resolver.hpp"

namespace adapter = quarn_vorare::orchestrate::adapter;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const adapter::RecordType type : {adapter::RecordType::A, adapter::RecordType::AAAA}) {
    std::vector<std::string> addresses;
    (void)adapter::parse_answer(type, data, static_cast<int>(size), addresses);
  }
  return 0;
}
