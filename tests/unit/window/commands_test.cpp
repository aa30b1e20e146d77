// The reader window's keys and buttons, zoom steps and kept zoom, the crash rule: the window core's rules.
#include <gtest/gtest.h>

#include "reader/native/core/commands.h"

namespace program::native {
namespace {

TEST(Keys, TheUsualReaderKeysAndOnlyThoseAreOurs) {
    const WindowModes page{};
    // Enter depends on the difference between these two modes: it searches on while the field has
    // the focus, but belongs to the page when the bar is merely open.
    const WindowModes findField{.findOpen = true, .inFindField = true};
    const WindowModes findOpen{.findOpen = true};
    const WindowModes fullScreen{.fullScreen = true};
    // Esc undoes one thing at a time, so here it closes the find bar and full screen remains for
    // the next press.
    const WindowModes findInFullScreen{.findOpen = true, .inFindField = true, .fullScreen = true};
    struct TestCase {
        const char* name;
        KeyPress press;
        WindowModes modes;
        Command expected;
    };
    // The values after the key are Ctrl, Alt and Shift in that order, and those left out are
    // false: {Key::f3, false, false, true} is Shift+F3. Extra modifiers can matter, as
    // Ctrl+Alt+Left gives none while Alt+Left goes back.
    const TestCase cases[] = {
        {"Alt+Left", {Key::left, false, true}, page, Command::back},
        {"Alt+Right", {Key::right, false, true}, page, Command::forward},
        {"Left alone moves in the page", {Key::left}, page, Command::none},
        {"Ctrl+Alt+Left is not ours", {Key::left, true, true}, page, Command::none},
        {"F5", {Key::f5}, page, Command::reload},
        {"Ctrl+R", {Key::letterR, true}, page, Command::reload},
        {"R alone is typing", {Key::letterR}, page, Command::none},
        {"Ctrl+F", {Key::letterF, true}, page, Command::openFind},
        {"Ctrl+F in the find bar", {Key::letterF, true}, findField, Command::openFind},
        {"F3", {Key::f3}, page, Command::findNext},
        {"Shift+F3", {Key::f3, false, false, true}, findOpen, Command::findPrevious},
        {"Enter in the find field", {Key::enter}, findField, Command::findNext},
        {"Shift+Enter in the find field", {Key::enter, false, false, true}, findField, Command::findPrevious},
        {"Enter in the page is the page's", {Key::enter}, findOpen, Command::none},
        {"Esc closes the find bar", {Key::escape}, findOpen, Command::closeFind},
        {"Esc closes the find bar before it leaves full screen", {Key::escape}, findInFullScreen, Command::closeFind},
        {"Esc leaves full screen", {Key::escape}, fullScreen, Command::leaveFullScreen},
        {"Esc otherwise is the page's", {Key::escape}, page, Command::none},
        {"Ctrl+plus", {Key::plus, true}, page, Command::zoomIn},
        {"Ctrl+Shift+plus (the = key with Shift)", {Key::plus, true, false, true}, page, Command::zoomIn},
        {"Ctrl+equals", {Key::equals, true}, page, Command::zoomIn},
        {"Ctrl+minus", {Key::minus, true}, page, Command::zoomOut},
        {"Ctrl+0", {Key::zero, true}, page, Command::zoomReset},
        {"minus alone is typing", {Key::minus}, findField, Command::none},
        {"Ctrl+P", {Key::letterP, true}, page, Command::print},
        {"F11", {Key::f11}, page, Command::toggleFullScreen},
        {"F11 in full screen", {Key::f11}, fullScreen, Command::toggleFullScreen},
        {"another key", {Key::other, true}, page, Command::none},
    };
    for (const auto& c : cases) EXPECT_EQ(commandFor(c.press, c.modes), c.expected) << c.name;

    EXPECT_EQ(commandForButton(8), Command::back);
    EXPECT_EQ(commandForButton(9), Command::forward);
    EXPECT_EQ(commandForButton(1), Command::none);
    // The wheel zooms only when the first argument is true, and then the sign decides and not the
    // size: -0.5 is already a zoomOut.
    EXPECT_EQ(commandForWheel(true, 1), Command::zoomIn);
    EXPECT_EQ(commandForWheel(true, -0.5), Command::zoomOut);
    EXPECT_EQ(commandForWheel(false, 1), Command::none);
}

TEST(Zoom, StepsGoToTheNeighbouringFactorAndStopAtTheEnds) {
    struct TestCase {
        double from;
        int direction;
        double expected;
    };
    // A factor between two steps goes to the neighbour in the given direction, so 1.17 leads to
    // 1.25 or 1.1. One that misses a step by a rounding error counts as that step: 1.0999999 goes
    // up to 1.25, not to 1.1. Factors outside the range come back to its end, as 4.0 down gives
    // 3.0 and 0.1 up gives 0.5.
    const TestCase cases[] = {
        {1.0, 1, 1.1},    {1.1, 1, 1.25},  {1.25, -1, 1.1}, {1.0, -1, 0.9},  {0.5, -1, 0.5},
        {3.0, 1, 3.0},    {1.17, 1, 1.25}, {1.17, -1, 1.1}, {1.0999999, 1, 1.25}, {4.0, -1, 3.0},
        {0.1, 1, 0.5},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(zoomStep(c.from, c.direction), c.expected) << c.from << " " << c.direction;
}

TEST(Zoom, TheKeptFactorReadsBackAndNothingElseIsAccepted) {
    // Compared exactly, so the text must hold enough digits to give back the very same double.
    for (double factor : kZoomSteps) EXPECT_EQ(parseZoom(formatZoom(factor)), factor) << factor;
    EXPECT_EQ(formatZoom(1.25), "1.25\n");
    EXPECT_EQ(formatZoom(1.0), "1\n");
    // The text must be a plain decimal number with exactly one newline after it. 1e0 is refused
    // although its value is in range, and 0.4 and 3.01 because they lie outside 0.5 to 3.
    for (const char* text : {"", "1.25", "abc\n", "1.25x\n", " 1.25\n", "0.4\n", "3.01\n", "nan\n", "inf\n",
                             "1e0\n", "-1\n", "1.25\n\n"})
        EXPECT_FALSE(parseZoom(text)) << text;
}

TEST(CrashRecovery, OneReloadAMinuteThenTheFailure) {
    using namespace std::chrono_literals;
    // An hour past the clock's zero, which keeps t0 well apart from a default time_point.
    const auto t0 = CrashRecovery::Clock::time_point{} + 1h;
    CrashRecovery rule;
    EXPECT_TRUE(rule.reloadAfterCrash(t0));
    EXPECT_FALSE(rule.reloadAfterCrash(t0 + 59s));  // a second end within the minute

    // A separate object, since each one remembers its own last reload. The minute runs from that
    // reload and not from the first: 60s and 121s are far enough from the one before, but 122s is
    // only 1s after 121s. A gap of exactly 60s is enough.
    CrashRecovery spaced;
    EXPECT_TRUE(spaced.reloadAfterCrash(t0));
    EXPECT_TRUE(spaced.reloadAfterCrash(t0 + 60s));
    EXPECT_TRUE(spaced.reloadAfterCrash(t0 + 121s));
    EXPECT_FALSE(spaced.reloadAfterCrash(t0 + 122s));
}

TEST(DevTools, OnlyTheValueOneTurnsThemOn) {
    EXPECT_STREQ(kDevToolsVariable, "CORVANE_DOCS_DEVTOOLS");
    EXPECT_TRUE(devToolsOn("1"));
    // The null pointer is what getenv gives for an unset variable. Its cast lets the braced list
    // have a single element type. "1 " shows that the value is compared whole, without trimming.
    for (const char* value : {(const char*)nullptr, "", "0", "true", "yes", "1 "}) EXPECT_FALSE(devToolsOn(value));
}

}  // namespace
}  // namespace program::native
