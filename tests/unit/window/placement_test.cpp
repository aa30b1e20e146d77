// The reader window's remembered placement and its navigation rule: pure computations of the Win32 window code.
#include <gtest/gtest.h>

#include <string>

#include "reader/native/win32/placement.h"
#include "reader/native/core/policy.h"

namespace program::native {
namespace {

// The baseline for the placement tests: a change to it moves the expected bytes and boxes below.
// The device name is 12 UTF-16 units, and the rest of the array keeps whatever the record starts
// with. The negative y and the two-byte width let the stored-form test see sign and byte order.
PlacementRecord sample() {
    PlacementRecord r;
    std::u16string name = u"\\\\.\\DISPLAY1";
    for (std::size_t i = 0; i < name.size(); ++i) r.device[i] = name[i];
    r.x = 120;
    r.y = -40;
    r.width = 1500;
    r.height = 900;
    r.dpi = 144;
    r.maximized = 1;
    return r;
}

TEST(Placement, StoredFormIsLittleEndianAfterTheDeviceName) {
    // The offsets follow from 32 UTF-16 units for the name (64 bytes) and then six 4-byte fields:
    // x at 64, y at 68, width at 72, height at 76, dpi at 80 and maximized at 84, which makes 88
    // bytes. The D is the name's fifth unit, hence byte 4 * 2 = 8.
    PlacementBytes bytes = writePlacement(sample());
    EXPECT_EQ(bytes[0], '\\');
    EXPECT_EQ(bytes[1], 0);
    EXPECT_EQ(bytes[8], 'D');
    // x = 120, y = -40, width = 1500 = 0x5DC, dpi = 144, maximized = 1
    EXPECT_EQ(bytes[64], 120);
    // -40 is 0xFFFFFFD8 in two's complement, so its lowest byte comes first and the sign fills the
    // byte at 71.
    EXPECT_EQ(bytes[68], 0xD8);
    EXPECT_EQ(bytes[71], 0xFF);
    EXPECT_EQ(bytes[72], 0xDC);
    EXPECT_EQ(bytes[73], 0x05);
    EXPECT_EQ(bytes[80], 144);
    EXPECT_EQ(bytes[84], 1);

    auto back = readPlacement(bytes.data(), bytes.size());
    // Stops the test here when nothing came back, as the lines below dereference the optional.
    ASSERT_TRUE(back);
    EXPECT_EQ(back->device, sample().device);
    EXPECT_EQ(back->x, 120);
    EXPECT_EQ(back->y, -40);
    EXPECT_EQ(back->width, 1500);
    EXPECT_EQ(back->height, 900);
    EXPECT_EQ(back->dpi, 144);
    EXPECT_EQ(back->maximized, 1);
}

TEST(Placement, OnlyAWholeRecordInRangeIsAccepted) {
    struct TestCase {
        const char* name;
        void (*change)(PlacementRecord&);
        bool valid;
    };
    // The limits are tried on both sides: dpi 48 to 960 and width 1 to 131072 are inside, one step
    // further is out. The name needs a NUL within its 32 units, so 31 characters are the longest
    // that pass, while x, y and maximized have no range.
    const TestCase cases[] = {
        {"as saved", [](PlacementRecord&) {}, true},
        {"dpi 47", [](PlacementRecord& r) { r.dpi = 47; }, false},
        {"dpi 48", [](PlacementRecord& r) { r.dpi = 48; }, true},
        {"dpi 960", [](PlacementRecord& r) { r.dpi = 960; }, true},
        {"dpi 961", [](PlacementRecord& r) { r.dpi = 961; }, false},
        {"dpi negative", [](PlacementRecord& r) { r.dpi = -96; }, false},
        {"width 0", [](PlacementRecord& r) { r.width = 0; }, false},
        {"width 1", [](PlacementRecord& r) { r.width = 1; }, true},
        {"width 131072", [](PlacementRecord& r) { r.width = 131072; }, true},
        {"width 131073", [](PlacementRecord& r) { r.width = 131073; }, false},
        {"width negative", [](PlacementRecord& r) { r.width = -1500; }, false},
        {"height 0", [](PlacementRecord& r) { r.height = 0; }, false},
        {"height 131073", [](PlacementRecord& r) { r.height = 131073; }, false},
        {"empty device name", [](PlacementRecord& r) { r.device.fill(0); }, false},
        {"device name without a NUL", [](PlacementRecord& r) { r.device.fill(u'A'); }, false},
        {"device name of 31 characters", [](PlacementRecord& r) { r.device.fill(u'A'); r.device[31] = 0; }, true},
        {"any x, y and maximized", [](PlacementRecord& r) { r.x = -2147483647 - 1; r.y = 2147483647; r.maximized = 7; }, true},
    };
    for (const auto& c : cases) {
        PlacementRecord r = sample();
        c.change(r);
        // The altered record goes through writePlacement first; refusing it is readPlacement's
        // part.
        PlacementBytes bytes = writePlacement(r);
        EXPECT_EQ(readPlacement(bytes.data(), bytes.size()).has_value(), c.valid) << c.name;
    }

    PlacementBytes bytes = writePlacement(sample());
    EXPECT_FALSE(readPlacement(bytes.data(), 87)) << "87 bytes";
    // A real 89-byte buffer, so the reader may touch its last byte without leaving the storage.
    std::basic_string<std::uint8_t> longer(bytes.begin(), bytes.end());
    longer.push_back(0);
    EXPECT_FALSE(readPlacement(longer.data(), longer.size())) << "89 bytes";
    EXPECT_FALSE(readPlacement(nullptr, 0));
}

TEST(Placement, MulDivRoundsHalfAwayFromZeroAndFailsAsTheSystemsDoes) {
    struct TestCase {
        std::int32_t a, b, c, expected;
    };
    // Halves move away from zero: 5 * 1 / -2 = -2.5 gives -3, while 1001 * 96 / 144 = 667.33 gives
    // 667. A zero divisor or a result beyond 32 bits gives -1. Only the result has to fit:
    // -2147483647 * 2 overflows 32 bits on the way, yet dividing by 2 brings it back.
    const TestCase cases[] = {
        {1500, 96, 144, 1000},  {900, 96, 144, 600},      {1680, 144, 96, 2520},   {1100, 144, 96, 1650},
        {3, 1, 2, 2},           {-3, 1, 2, -2},           {5, 1, -2, -3},          {1, 1, 3, 0},
        {2, 1, 3, 1},           {100, 120, 0, -1},        {2147483647, 2, 1, -1},  {-2147483647, 2, 2, -2147483647},
        {1000, 96, 120, 800},   {1001, 96, 144, 667},     {5, 1, 2, 3},            {-5, 1, 2, -3},
        {7, 1, 3, 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mulDiv(c.a, c.b, c.c), c.expected) << c.a << "*" << c.b << "/" << c.c;
}

TEST(Placement, WindowSizeAndPositionOnTheChosenMonitor) {
    PlacementRecord saved = sample();  // 1500 by 900 at 144 dpi, x 120, y -40
    PlacementRecord wide = sample();
    wide.x = 5000;
    wide.width = 3000;
    struct TestCase {
        const char* name;
        std::optional<PlacementRecord> record;
        bool found;
        std::int32_t dpi, workWidth, workHeight;
        WindowBox expected;
    };
    // Saved sizes and positions scale by the new dpi over the saved one: 1500 * 96 / 144 = 1000
    // and x 120 becomes 80, while y, about -27, is raised to 0. Without the monitor the scaled
    // size is centred: (1920 - 1000) / 2 = 460. In the last case x scales to 2500 and is pulled
    // back to 2400 - 1500 = 900.
    const TestCase cases[] = {
        {"fresh at 96 dpi: 1680 by 1100, centred", std::nullopt, false, 96, 2560, 1400, {440, 150, 1680, 1100}},
        {"fresh at 144 dpi", std::nullopt, false, 144, 3840, 2100, {660, 225, 2520, 1650}},
        {"fresh: at most nine tenths of the work area", std::nullopt, false, 96, 1920, 1040, {120, 52, 1680, 936}},
        {"fresh: nine tenths truncated", std::nullopt, false, 96, 1111, 999, {56, 50, 999, 899}},
        {"saved at 144, restored at 96 by name", saved, true, 96, 1920, 1040, {80, 0, 1000, 600}},
        {"saved at 144, restored at 144 by name", saved, true, 144, 2880, 1560, {120, 0, 1500, 900}},
        {"monitor gone: saved size centred", saved, false, 96, 1920, 1040, {460, 220, 1000, 600}},
        {"too wide: the work area's width, x 0", wide, true, 144, 2000, 1500, {0, 0, 2000, 900}},
        {"x too large: right edge on the work area's", wide, true, 72, 2400, 1500, {900, 0, 1500, 450}},
    };
    for (const auto& c : cases) {
        WindowBox got = placeWindow(c.record, c.found, c.dpi, c.workWidth, c.workHeight);
        EXPECT_EQ(got.x, c.expected.x) << c.name;
        EXPECT_EQ(got.y, c.expected.y) << c.name;
        EXPECT_EQ(got.cx, c.expected.cx) << c.name;
        EXPECT_EQ(got.cy, c.expected.cy) << c.name;
    }
}

TEST(NavigationRule, InsideIsAnExactPrefixOfTheStartUrl) {
    // The closing slash belongs to the prefix. It keeps a longer port such as 461730 outside, and
    // it is why the same address without the slash is refused.
    const std::u16string_view start = u"http://127.0.0.1:46173/";
    struct TestCase {
        std::u16string_view address;
        bool inside;
    };
    const TestCase cases[] = {
        {u"http://127.0.0.1:46173/", true},
        {u"http://127.0.0.1:46173/de/docs/handbook/", true},
        {u"http://127.0.0.1:46173/search/index.json?q=x#top", true},
        {u"http://127.0.0.1:46173", false},
        {u"http://127.0.0.1:46174/", false},
        {u"http://localhost:46173/", false},
        {u"HTTP://127.0.0.1:46173/", false},
        {u"https://127.0.0.1:46173/", false},
        {u"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(insideSite(c.address, start), c.inside) << std::string(c.address.begin(), c.address.end());
}

TEST(NavigationRule, OnlyThreeLowerCaseSchemesGoToTheDefaultHandler) {
    struct TestCase {
        std::u16string_view address;
        bool external;
    };
    // For http and https the two slashes count as part of the match, so https:/example.com and a
    // bare http: fail; the comparison is case-sensitive.
    const TestCase cases[] = {
        {u"https://example.com/", true}, {u"http://example.com/", true}, {u"mailto:docs@example.com", true},
        {u"HTTPS://example.com/", false}, {u"Mailto:docs@example.com", false}, {u"ftp://example.com/", false},
        {u"file:///C:/Windows/", false},  {u"corvane://open", false},        {u"javascript:alert(1)", false},
        {u"https:/example.com", false},   {u"http:", false},                 {u"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(externalScheme(c.address), c.external) << std::string(c.address.begin(), c.address.end());
}

}  // namespace
}  // namespace program::native
