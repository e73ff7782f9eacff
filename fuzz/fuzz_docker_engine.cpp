// The Docker Engine client's readers of reply bodies on any body: each gives
// its value or fails with ValueError.
#include "fuzz_support.hpp"
#include "quarn_vorare/orchestrate/adapter/docker_engine.hpp"

namespace adapter = quarn_vorare::orchestrate::adapter;
namespace util = quarn_vorare::util;

namespace {

template <typename Read>
void read(Read read_body) {
  try {
    (void)read_body();
  } catch (const util::ValueError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(qv_fuzz::as_text(data, size));
  read([&] { return adapter::read_container_list(body); });
  read([&] { return adapter::read_image_tags(body); });
  read([&] { return adapter::read_container_id("GET /containers/{id}/json", body); });
  (void)adapter::engine_message(500, body);
  return 0;
}
