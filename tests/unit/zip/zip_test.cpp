#include "zip/zip.h"

#include <gtest/gtest.h>

namespace zip {
namespace {

TEST(ZipPackage, DosTimeWithoutExtendedTimestampReadsAsUtc) {
    std::uint16_t date = (2026 - 1980) << 9 | 11 << 5 | 18;
    std::uint16_t time = 22 << 11 | 54 << 5 | 52 / 2;
    EXPECT_EQ(zip::dosTimeToUnix(date, time), 1795042492);
    EXPECT_EQ(zip::dosTimeToUnix(0, 0), 315532800);  // 1980-01-01, the zero date read leniently
}

}  // namespace
}  // namespace zip
