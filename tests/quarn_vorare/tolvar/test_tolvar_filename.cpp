/*
 * Checks that TOLVARFilename builds a CSV name from a serial, an optional element marker and a day
 * stamp, and that it rejects with util::ValueError any serial that could reach outside the folder.
 */
#include "quarn_vorare/tolvar/tolvar_filename.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "quarn_vorare/util/errors.hpp"

namespace quarn_vorare::tolvar {
namespace {

// Shared day for all cases. It appears as the stamp 20210915 in every expected name.
const util::Date kDay = util::Date::parse_iso("2021-09-15");

TEST(TOLVARFilename, NameEndsWithTheDayStampAndNamesTheElement) {
  EXPECT_EQ(TOLVARFilename("VRM9876543210", kDay, ElementMarker::A).filename(), "VRM9876543210-A-20210915.csv");
  EXPECT_EQ(TOLVARFilename("VRM9876543210", kDay, ElementMarker::B).filename(), "VRM9876543210-B-20210915.csv");
  EXPECT_EQ(TOLVARFilename("VRM9876543210", kDay, std::nullopt).filename(), "VRM9876543210-20210915.csv");
}

TEST(TOLVARFilename, SerialThatCouldLeaveTheFolderIsRefused) {
  // The cases are a parent step, a separator, an absolute path, a bare parent and an embedded NUL.
  // The explicit length 5 keeps the NUL and the x inside the string.
  for (const std::string& serial : std::vector<std::string>{"../etc", "a/b", "/abs", "..", std::string("VRM\0x", 5)}) {
    EXPECT_THROW(TOLVARFilename(serial, kDay, std::nullopt), util::ValueError) << serial;
  }
}

}  // namespace
}  // namespace quarn_vorare::tolvar
