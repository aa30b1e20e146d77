// The reader window's keys and buttons, zoom steps and kept zoom, the crash rule: the window core's rules.
#include <gtest/gtest.h>

#include "reader/native/core/commands.h"

namespace program::native {
namespace {

TEST(Keys, TheUsualReaderKeysAndOnlyThoseAreOurs) {
    const WindowModes page{};
    const WindowModes findField{.findOpen = true, .inFindField = true};
    const WindowModes findOpen{.findOpen = true};
    const WindowModes fullScreen{.fullScreen = true};
    const WindowModes findInFullScreen{.findOpen = true, .inFindField = true, .fullScreen = true};
    struct TestCase {
        const char* name;
        KeyPress press;
        WindowModes modes;
        command expected;
    };
    const TestCase cases[] = {
        {"Alt+Left", {key::left, false, true}, page, command::back},
        {"Alt+Right", {key::right, false, true}, page, command::forward},
        {"Left alone moves in the page", {key::left}, page, command::none},
        {"Ctrl+Alt+Left is not ours", {key::left, true, true}, page, command::none},
        {"F5", {key::f5}, page, command::reload},
        {"Ctrl+R", {key::letterR, true}, page, command::reload},
        {"R alone is typing", {key::letterR}, page, command::none},
        {"Ctrl+F", {key::letterF, true}, page, command::openFind},
        {"Ctrl+F in the find bar", {key::letterF, true}, findField, command::openFind},
        {"F3", {key::f3}, page, command::findNext},
        {"Shift+F3", {key::f3, false, false, true}, findOpen, command::findPrevious},
        {"Enter in the find field", {key::enter}, findField, command::findNext},
        {"Shift+Enter in the find field", {key::enter, false, false, true}, findField, command::findPrevious},
        {"Enter in the page is the page's", {key::enter}, findOpen, command::none},
        {"Esc closes the find bar", {key::escape}, findOpen, command::closeFind},
        {"Esc closes the find bar before it leaves full screen", {key::escape}, findInFullScreen, command::closeFind},
        {"Esc leaves full screen", {key::escape}, fullScreen, command::leaveFullScreen},
        {"Esc otherwise is the page's", {key::escape}, page, command::none},
        {"Ctrl+plus", {key::plus, true}, page, command::zoomIn},
        {"Ctrl+Shift+plus (the = key with Shift)", {key::plus, true, false, true}, page, command::zoomIn},
        {"Ctrl+equals", {key::equals, true}, page, command::zoomIn},
        {"Ctrl+minus", {key::minus, true}, page, command::zoomOut},
        {"Ctrl+0", {key::zero, true}, page, command::zoomReset},
        {"minus alone is typing", {key::minus}, findField, command::none},
        {"Ctrl+P", {key::letterP, true}, page, command::print},
        {"F11", {key::f11}, page, command::toggleFullScreen},
        {"F11 in full screen", {key::f11}, fullScreen, command::toggleFullScreen},
        {"another key", {key::other, true}, page, command::none},
    };
    for (const auto& c : cases) EXPECT_EQ(commandFor(c.press, c.modes), c.expected) << c.name;

    EXPECT_EQ(commandForButton(8), command::back);
    EXPECT_EQ(commandForButton(9), command::forward);
    EXPECT_EQ(commandForButton(1), command::none);
    EXPECT_EQ(commandForWheel(true, 1), command::zoomIn);
    EXPECT_EQ(commandForWheel(true, -0.5), command::zoomOut);
    EXPECT_EQ(commandForWheel(false, 1), command::none);
}

TEST(Zoom, StepsGoToTheNeighbouringFactorAndStopAtTheEnds) {
    struct TestCase {
        double from;
        int direction;
        double expected;
    };
    const TestCase cases[] = {
        {1.0, 1, 1.1},    {1.1, 1, 1.25},  {1.25, -1, 1.1}, {1.0, -1, 0.9},  {0.5, -1, 0.5},
        {3.0, 1, 3.0},    {1.17, 1, 1.25}, {1.17, -1, 1.1}, {1.0999999, 1, 1.25}, {4.0, -1, 3.0},
        {0.1, 1, 0.5},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(zoomStep(c.from, c.direction), c.expected) << c.from << " " << c.direction;
}

TEST(Zoom, TheKeptFactorReadsBackAndNothingElseIsAccepted) {
    for (double factor : kZoomSteps) EXPECT_EQ(parseZoom(formatZoom(factor)), factor) << factor;
    EXPECT_EQ(formatZoom(1.25), "1.25\n");
    EXPECT_EQ(formatZoom(1.0), "1\n");
    for (const char* text : {"", "1.25", "abc\n", "1.25x\n", " 1.25\n", "0.4\n", "3.01\n", "nan\n", "inf\n",
                             "1e0\n", "-1\n", "1.25\n\n"})
        EXPECT_FALSE(parseZoom(text)) << text;
}

TEST(CrashRecovery, OneReloadAMinuteThenTheFailure) {
    using namespace std::chrono_literals;
    const auto t0 = CrashRecovery::clock::time_point{} + 1h;
    CrashRecovery rule;
    EXPECT_TRUE(rule.reloadAfterCrash(t0));
    EXPECT_FALSE(rule.reloadAfterCrash(t0 + 59s));  // a second end within the minute

    CrashRecovery spaced;
    EXPECT_TRUE(spaced.reloadAfterCrash(t0));
    EXPECT_TRUE(spaced.reloadAfterCrash(t0 + 60s));
    EXPECT_TRUE(spaced.reloadAfterCrash(t0 + 121s));
    EXPECT_FALSE(spaced.reloadAfterCrash(t0 + 122s));
}

TEST(DevTools, OnlyTheValueOneTurnsThemOn) {
    EXPECT_STREQ(kDevToolsVariable, "CORVANE_DOCS_DEVTOOLS");
    EXPECT_TRUE(devToolsOn("1"));
    for (const char* value : {(const char*)nullptr, "", "0", "true", "yes", "1 "}) EXPECT_FALSE(devToolsOn(value));
}

}  // namespace
}  // namespace program::native
