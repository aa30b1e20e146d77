// What the reader window does for the usual reader keys and buttons, the zoom steps and how a zoom is kept,
// when a crashed page is reloaded, and the switch for the developer tools: the same in every window. Each
// window maps its toolkit's key codes onto `Key` and carries the commands out.
#pragma once

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

namespace program::native {

enum class Command {
    none,  // not ours: the page gets the key
    back,
    forward,
    reload,
    openFind,
    findNext,
    findPrevious,
    closeFind,
    zoomIn,
    zoomOut,
    zoomReset,
    print,
    toggleFullScreen,
    leaveFullScreen,
};

enum class Key { other, left, right, enter, escape, f3, f5, f11, letterF, letterP, letterR, plus, equals, minus, zero };

struct KeyPress {
    Key which = Key::other;
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
};

// What the window is showing when the key comes.
struct WindowModes {
    bool findOpen = false;     // the find bar is shown
    bool inFindField = false;  // the find bar's field has the keyboard
    bool fullScreen = false;
};

inline Command commandFor(KeyPress k, WindowModes modes) {
    const bool plain = !k.ctrl && !k.alt;
    const bool ctrlOnly = k.ctrl && !k.alt;
    switch (k.which) {
    case Key::left:
        return k.alt && !k.ctrl && !k.shift ? Command::back : Command::none;
    case Key::right:
        return k.alt && !k.ctrl && !k.shift ? Command::forward : Command::none;
    case Key::f5:
        return plain || ctrlOnly ? Command::reload : Command::none;
    case Key::letterR:
        return ctrlOnly && !k.shift ? Command::reload : Command::none;
    case Key::letterF:
        return ctrlOnly && !k.shift ? Command::openFind : Command::none;
    case Key::f3:
        return plain ? (k.shift ? Command::findPrevious : Command::findNext) : Command::none;
    case Key::enter:
        return modes.inFindField && plain ? (k.shift ? Command::findPrevious : Command::findNext) : Command::none;
    case Key::escape:
        if (!plain || k.shift) return Command::none;
        if (modes.findOpen) return Command::closeFind;
        return modes.fullScreen ? Command::leaveFullScreen : Command::none;
    case Key::plus:
    case Key::equals:  // the plus sign's key without Shift on many layouts
        return ctrlOnly ? Command::zoomIn : Command::none;
    case Key::minus:
        return ctrlOnly ? Command::zoomOut : Command::none;
    case Key::zero:
        return ctrlOnly && !k.shift ? Command::zoomReset : Command::none;
    case Key::letterP:
        return ctrlOnly && !k.shift ? Command::print : Command::none;
    case Key::f11:
        return plain && !k.shift ? Command::toggleFullScreen : Command::none;
    case Key::other:
        break;
    }
    return Command::none;
}

// The mouse's side buttons, numbered as X11 numbers them (8 back, 9 forward; Win32's XBUTTON1 and XBUTTON2).
inline Command commandForButton(unsigned button) {
    return button == 8 ? Command::back : button == 9 ? Command::forward : Command::none;
}

// The wheel with Ctrl held zooms; up (away from the user) is larger. Without Ctrl it scrolls the page.
inline Command commandForWheel(bool ctrl, double up) {
    if (!ctrl || up == 0) return Command::none;
    return up > 0 ? Command::zoomIn : Command::zoomOut;
}

// Zoom factors, as in the usual browsers.
inline constexpr std::array<double, 13> kZoomSteps{0.5, 0.67, 0.75, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};

// The next step above (direction > 0) or below the current factor; the last step stays where it is.
inline double zoomStep(double current, int direction) {
    constexpr double kNear = 0.001;  // a factor read back from the view may differ in its last digits
    if (direction > 0) {
        for (double step : kZoomSteps)
            if (step > current + kNear) return step;
        return kZoomSteps.back();
    }
    for (auto it = kZoomSteps.rbegin(); it != kZoomSteps.rend(); ++it)
        if (*it < current - kNear) return *it;
    return kZoomSteps.front();
}

// The kept zoom: the factor as a decimal number and a line feed ("1.25\n"), independent of the locale.
inline std::string formatZoom(double factor) {
    char buf[32];
    auto end = std::to_chars(buf, buf + sizeof buf, std::round(factor * 100) / 100).ptr;
    return std::string(buf, end) + "\n";
}

// A kept zoom read back: nothing unless it is exactly what formatZoom writes for a factor between the first
// and the last step.
inline std::optional<double> parseZoom(std::string_view text) {
    if (!text.ends_with('\n')) return std::nullopt;
    text.remove_suffix(1);
    double factor = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), factor, std::chars_format::fixed);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (!(factor >= kZoomSteps.front() && factor <= kZoomSteps.back())) return std::nullopt;
    return factor;
}

// A page's process that ends without being asked to: the page is reloaded once; a second end within a minute
// of the one before is a failure of the window.
class CrashRecovery {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kWindow{60};

    // True: reload the page. False: show the failure.
    bool reloadAfterCrash(Clock::time_point now) {
        const bool again = last_ && now - *last_ < kWindow;
        last_ = now;
        return !again;
    }

private:
    std::optional<Clock::time_point> last_;
};

// The developer tools (inspector, "Inspect Element") are off unless this environment variable is "1".
inline constexpr const char* kDevToolsVariable = "CORVANE_DOCS_DEVTOOLS";
inline bool devToolsOn(const char* value) { return value != nullptr && std::string_view(value) == "1"; }

}  // namespace program::native
