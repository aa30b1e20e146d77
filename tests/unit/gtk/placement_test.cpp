/*
 * Checks the text form of a saved window placement and how a window is put back on screen.
 * formatPlacement writes seven lines in a fixed order, parsePlacement accepts only that form with
 * values in range, and restorePlacement turns the record into a frame on one of the present
 * monitors. Saved positions count from the monitor's work area, while the resulting frame uses
 * coordinates shared by all monitors.
 */
#include "reader/native/gtk/placement.h"

#include <gtest/gtest.h>

namespace program::gtk {
namespace {

// A case names only what differs from these defaults. The replacements in the damage test search
// for their text form, so a changed default needs changing there too.
Placement saved(std::string monitor = "DP-1", int x = 100, int y = 80, int width = 900, int height = 600,
                int scale = 1, bool maximized = false) {
    return Placement{std::move(monitor), x, y, width, height, scale, maximized};
}

TEST(Placement, ReadsBackWhatItWrites) {
    Placement p = saved("HDMI-A-1", -40, 12, 1500, 900, 2, true);
    std::string text = formatPlacement(p);
    EXPECT_EQ(text, "monitor HDMI-A-1\nx -40\ny 12\nwidth 1500\nheight 900\nscale 2\nmaximized 1\n");
    auto back = parsePlacement(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->monitor, "HDMI-A-1");
    EXPECT_EQ(back->x, -40);
    EXPECT_EQ(back->y, 12);
    EXPECT_EQ(back->width, 1500);
    EXPECT_EQ(back->height, 900);
    EXPECT_EQ(back->scale, 2);
    EXPECT_TRUE(back->maximized);
}

TEST(Placement, RefusesDamagedAndOutOfRangeRecords) {
    const std::string good = formatPlacement(saved());
    // The text in from must occur in good: otherwise find gives npos and replace throws
    // std::out_of_range.
    auto with = [&](std::string_view from, std::string_view to) {
        std::string t = good;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"no final line feed", good.substr(0, good.size() - 1)},
        {"a line more", good + "extra 1\n"},
        {"a line missing", with("scale 1\n", "")},
        {"fields swapped", with("x 100\ny 80\n", "y 80\nx 100\n")},
        {"empty monitor name", with("monitor DP-1", "monitor ")},
        {"control character in the name", with("DP-1", "DP\x01-1")},
        {"over-long monitor name", with("DP-1", std::string(256, 'm'))},
        {"number with trailing text", with("x 100", "x 100px")},
        {"number with a plus sign", with("x 100", "x +100")},
        {"number beyond int", with("x 100", "x 99999999999")},
        {"two blanks", with("width 900", "width  900")},
        {"width 0", with("width 900", "width 0")},
        {"width 131073", with("width 900", "width 131073")},
        {"height -1", with("height 600", "height -1")},
        {"scale 0", with("scale 1", "scale 0")},
        {"scale 11", with("scale 1", "scale 11")},
        {"maximized 2", with("maximized 0", "maximized 2")},
        {"CR LF line ends", with("x 100\n", "x 100\r\n")},
    };
    for (const auto& c : cases) EXPECT_FALSE(parsePlacement(c.text)) << c.name;
    // The largest accepted values: 131072 for the width and 255 characters for the name, one below
    // the refused cases.
    EXPECT_TRUE(parsePlacement(with("width 900", "width 131072")));
    EXPECT_TRUE(parsePlacement(with("monitor DP-1", "monitor " + std::string(255, 'm'))));
}

TEST(Placement, RestoresOntoAKnownMonitorOrCentresOnTheOneUnderThePointer) {
    // Two monitors side by side; the left one has a panel of 30 pixels at its top.
    const std::vector<MonitorInfo> monitors = {
        {"DP-1", {0, 0, 1920, 1080}, {0, 30, 1920, 1050}, 1},
        {"HDMI-A-1", {1920, 0, 2560, 1440}, {1920, 0, 2560, 1440}, 2},
    };
    struct {
        const char* name;
        std::optional<Placement> saved;
        // Index of the monitor under the pointer. The first four cases with a known monitor point
        // at the other one, which shows that the saved name decides.
        std::size_t pointer;
        // Nine tenths of 1920 by 1050 is 1728 by 945, so the default width of 1680 stays and only
        // the height is cut; y is 30 + 105 / 2 = 82. A change of scale multiplies position and
        // size by the old scale over the new: 200, 100, 900, 600 from 1 to 2 gives 100, 50, 450,
        // 300. Positions are held inside the work area: on DP-1 a window of 900 by 600 has x at
        // most 1020 and y at most 480.
        WindowStart want;
    } cases[] = {
        {"nothing saved: 1680 by 1100 capped at nine tenths, centred under the pointer", std::nullopt, 0,
         {0, {(1920 - 1680) / 2, 30 + (1050 - 945) / 2, 1680, 945}, false}},
        {"nothing saved, a large monitor: the full default size", std::nullopt, 1,
         {1, {1920 + (2560 - 1680) / 2, (1440 - 1100) / 2, 1680, 1100}, false}},
        {"saved on a known monitor: its position on the work area", saved("DP-1", 100, 80), 1,
         {0, {100, 30 + 80, 900, 600}, false}},
        {"the name compared ignoring case", saved("dp-1", 100, 80), 1, {0, {100, 110, 900, 600}, false}},
        {"saved at scale 1, restored at scale 2: the same physical size", saved("HDMI-A-1", 200, 100, 900, 600, 1), 0,
         {1, {1920 + 100, 50, 450, 300}, false}},
        {"saved at scale 2, restored at scale 1", saved("DP-1", 50, 40, 450, 300, 2), 1,
         {0, {100, 30 + 80, 900, 600}, false}},
        {"monitor gone: the saved size centred under the pointer, maximised as saved",
         saved("DVI-9", 100, 80, 900, 600, 1, true), 0, {0, {(1920 - 900) / 2, 30 + (1050 - 600) / 2, 900, 600}, true}},
        {"too far right and down: onto the work area's edges", saved("DP-1", 5000, 5000), 0,
         {0, {1920 - 900, 30 + 1050 - 600, 900, 600}, false}},
        {"negative position: 0", saved("DP-1", -50, -50), 0, {0, {0, 30, 900, 600}, false}},
        {"larger than the work area: the work area", saved("DP-1", 10, 10, 4000, 3000), 0,
         {0, {0, 30, 1920, 1050}, false}},
    };
    for (const auto& c : cases) {
        WindowStart got = restorePlacement(c.saved, monitors, c.pointer);
        EXPECT_EQ(got.monitor, c.want.monitor) << c.name;
        EXPECT_EQ(got.frame.x, c.want.frame.x) << c.name;
        EXPECT_EQ(got.frame.y, c.want.frame.y) << c.name;
        EXPECT_EQ(got.frame.width, c.want.frame.width) << c.name;
        EXPECT_EQ(got.frame.height, c.want.frame.height) << c.name;
        EXPECT_EQ(got.maximized, c.want.maximized) << c.name;
    }
}

}  // namespace
}  // namespace program::gtk
