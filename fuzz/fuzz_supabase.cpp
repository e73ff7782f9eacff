// The database client's reading of a reply: the first input byte picks the
// HTTP status and whether a read or a write asked for it, the rest is the
// body. A reply gives rows, or fails with APIError (error status) or
// ValueError (not a list of rows).
#include <array>

#include "fuzz_support.hpp"
#include "quarn_vorare/util/supabase.hpp"

namespace util = quarn_vorare::util;

namespace {

constexpr std::array<long, 8> kStatuses{200, 201, 204, 206, 400, 401, 404, 500};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string body(qv_fuzz::as_text(data + 1, size - 1));
  try {
    const util::QueryKind kind = data[0] & 0x80 ? util::QueryKind::Write : util::QueryKind::Read;
    const util::APIResponse response = util::parse_response(kStatuses[data[0] % kStatuses.size()], body, kind);
    for (const util::Value& row : util::as_list(response)) (void)row.dump();
    (void)util::as_first_item(response);
  } catch (const util::APIError&) {
  } catch (const util::ValueError&) {
  } catch (const util::IndexError&) {
  }
  return 0;
}
