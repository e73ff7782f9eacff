// The Fly Machines replies: the decoding of a reply body (first input byte:
// the HTTP status) and the reading of each listed machine as a container.
#include <array>

#include "fuzz_support.hpp"
#include "quarn_fly_machines/api.hpp"
#include "quarn_vorare/orchestrate/adapter/fly_backend.hpp"

namespace adapter = quarn_vorare::orchestrate::adapter;
namespace fly = quarn_fly_machines;
namespace util = quarn_vorare::util;

namespace {

constexpr std::array<long, 6> kStatuses{200, 201, 202, 400, 404, 500};

void read_machine(const fly::Json& machine) {
  try {
    (void)adapter::metadata_filter_fn("meter_id", "M1")(machine);
  } catch (const util::KeyError&) {
  }
  try {
    (void)adapter::to_container(machine).to_json();
  } catch (const util::LookupError&) {
  } catch (const util::TypeError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string body(qv_fuzz::as_text(data + 1, size - 1));
  fly::Json reply;
  try {
    reply = fly::decode_reply(kStatuses[data[0] % kStatuses.size()], body, "GET http://127.0.0.1/v1/apps/a/machines");
  } catch (const fly::TransportError&) {
    return 0;
  }
  (void)adapter::is_error_response(reply);
  (void)reply.dump();
  if (!reply.is_array()) return 0;
  for (const fly::Json& machine : reply) read_machine(machine);
  return 0;
}
