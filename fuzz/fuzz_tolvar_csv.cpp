// The TOLVAR CSV reader on any file content, from a file and from text; the
// rows it gives can be written again, a non-finite value refused as the
// writer documents.
#include "fuzz_support.hpp"
#include "quarn_vorare/tolvar/tolvar_csv.hpp"
#include "quarn_vorare/util/errors.hpp"

using quarn_vorare::tolvar::TOLVARCSV;
using quarn_vorare::tolvar::TOLVARCSVRecord;
namespace util = quarn_vorare::util;

namespace {

void write_again(const std::vector<TOLVARCSVRecord>& records) {
  for (const TOLVARCSVRecord& record : records) {
    (void)record.text();
    try {
      (void)record.to_csv_line();
    } catch (const util::ValueError&) {
    } catch (const util::OverflowError&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = qv_fuzz::write_scratch("tolvar.csv", data, size);
  try {
    write_again(TOLVARCSV::read_from_file(path));
  } catch (const util::ValueError&) {
    // Bytes that are not UTF-8.
  }
  write_again(TOLVARCSV::read(qv_fuzz::as_text(data, size)));
  return 0;
}
