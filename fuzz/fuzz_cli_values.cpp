// The converters of tavik's argument values on any word: each refuses only
// with ArgumentTypeError, the one failure the command-line grammar turns into
// a usage error.
#include "fuzz_support.hpp"
#include "quarn_vorare/cli/tavik_args.hpp"
#include "quarn_vorare/mediator/validation.hpp"
#include "quarn_vorare/util/errors.hpp"

namespace cli = quarn_vorare::cli;
namespace mediator = quarn_vorare::mediator;

namespace {

template <typename Convert>
void convert(Convert converter) {
  try {
    (void)converter();
  } catch (const quarn_vorare::util::ArgumentTypeError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string word(qv_fuzz::as_text(data, size));
  convert([&] { return mediator::cli_valid_event_log_idx(word); });
  convert([&] { return mediator::cli_valid_decimal(word).to_string(); });
  convert([&] { return mediator::cli_valid_rate(word).to_string(); });
  convert([&] { return mediator::cli_valid_switch(word); });
  convert([&] { return cli::valid_log_level(word); });
  convert([&] { return cli::valid_iso_datetime(word).isoformat(); });
  convert([&] { return cli::valid_backlight_setting(word); });
  convert([&] { return cli::valid_load_switch_setting(word); });
  return 0;
}
