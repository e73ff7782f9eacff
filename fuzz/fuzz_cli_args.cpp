// tavik's whole command line on any words (the input split at NUL bytes):
// parsing ends in values, a usage error or a help request, and completion of
// the last word always answers.
#include "fuzz_support.hpp"
#include "quarn_vorare/cli/tavik_args.hpp"

namespace grammar = quarn_vorare::cli::grammar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const quarn_vorare::cli::ArgsParser args = quarn_vorare::cli::args_parser();
  const std::vector<std::string> words = qv_fuzz::split(qv_fuzz::as_text(data, size));
  try {
    (void)args.parser.parse(words);
  } catch (const grammar::UsageError& error) {
    (void)error.text();
  } catch (const grammar::HelpRequested&) {
  }
  if (!words.empty()) {
    (void)args.parser.complete(std::span(words).first(words.size() - 1), words.back());
  }
  return 0;
}
