// The settings-file reader on any file content.
#include "fuzz_support.hpp"
#include "quarn_vorare/util/envfile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = qv_fuzz::write_scratch("settings.env", data, size);
  // Every key the reader returns, for any content, must be non-empty; an empty one aborts the run.
  for (const auto& [key, value] : quarn_vorare::util::read_env_file(path)) {
    if (key.empty()) std::abort();
  }
  return 0;
}
