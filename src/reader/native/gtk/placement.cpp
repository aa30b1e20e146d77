/*
 * Turns a window placement into text and back, and works out where the window starts. The parsing
 * helpers share one view and take lines off its front, so parsePlacement must ask for the fields
 * in the order formatPlacement writes them. Its result, or nothing, goes with the monitor list to
 * restorePlacement, which picks the monitor and leaves the sizing to native::fitWindow.
 */
#include "reader/native/gtk/placement.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "reader/native/core/window_box.h"

namespace program::gtk {

namespace {

constexpr int kMaxSize = 131072;
constexpr int kMaxScale = 10;
constexpr std::size_t kMaxMonitorName = 255;

// The next line without its line feed; false at the end of the text.
bool nextLine(std::string_view& text, std::string_view& line) {
    if (text.empty()) return false;
    auto end = text.find('\n');
    if (end == std::string_view::npos) return false;  // every line, the last one too, ends in a line feed
    line = text.substr(0, end);
    text.remove_prefix(end + 1);
    return true;
}

// "name value" with exactly that name; the value is what follows the single blank.
bool field(std::string_view& text, std::string_view name, std::string_view& value) {
    // A line with the wrong name has already been taken off the text, so a caller must give up at
    // the first failure.
    std::string_view line;
    if (!nextLine(text, line) || line.size() <= name.size() || line.substr(0, name.size()) != name ||
        line[name.size()] != ' ')
        return false;
    value = line.substr(name.size() + 1);
    return true;
}

bool intField(std::string_view& text, std::string_view name, int& out) {
    std::string_view value;
    if (!field(text, name, value) || value.empty()) return false;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
    // The number must fill the whole value: "12px" stops at the p and fails, as does one too large
    // for an int.
    return ec == std::errc() && end == value.data() + value.size();
}

bool plainName(std::string_view name) {
    if (name.empty() || name.size() > kMaxMonitorName) return false;
    // Taken as unsigned char, bytes from 0x80 up are not negative and pass, so a UTF-8 name is
    // accepted.
    return std::none_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

bool sameName(std::string_view a, std::string_view b) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char p, char q) { return lower(p) == lower(q); });
}

}  // namespace

// The name is written unchecked; an empty one, or one with a line feed, gives a record that
// parsePlacement refuses.
std::string formatPlacement(const Placement& p) {
    return "monitor " + p.monitor + "\nx " + std::to_string(p.x) + "\ny " + std::to_string(p.y) + "\nwidth " +
           std::to_string(p.width) + "\nheight " + std::to_string(p.height) + "\nscale " + std::to_string(p.scale) +
           "\nmaximized " + (p.maximized ? "1" : "0") + "\n";
}

std::optional<Placement> parsePlacement(std::string_view text) {
    Placement p;
    std::string_view monitor;
    int maximized = 0;
    if (!field(text, "monitor", monitor) || !plainName(monitor)) return std::nullopt;
    p.monitor = monitor;
    if (!intField(text, "x", p.x) || !intField(text, "y", p.y) || !intField(text, "width", p.width) ||
        !intField(text, "height", p.height) || !intField(text, "scale", p.scale) ||
        !intField(text, "maximized", maximized) || !text.empty())
        return std::nullopt;
    // The position has no range check here: x and y may be any int, negative ones included.
    if (p.width < 1 || p.width > kMaxSize || p.height < 1 || p.height > kMaxSize || p.scale < 1 ||
        p.scale > kMaxScale || (maximized != 0 && maximized != 1))
        return std::nullopt;
    p.maximized = maximized == 1;
    return p;
}

WindowStart restorePlacement(const std::optional<Placement>& saved, const std::vector<MonitorInfo>& monitors,
                             std::size_t underPointer) {
    WindowStart start;
    // Stands unless the loop below finds the saved monitor; of several with the same name the
    // first is taken.
    start.monitor = underPointer;
    bool found = false;
    if (saved) {
        for (std::size_t i = 0; i < monitors.size(); ++i) {
            if (sameName(monitors[i].name, saved->monitor)) {
                start.monitor = i;
                found = true;
                break;
            }
        }
    }
    const MonitorInfo& m = monitors[start.monitor];
    std::optional<native::SavedFrame> frame;
    if (saved) {
        // Passed on even when the monitor is gone, since the saved size still counts; found tells
        // fitWindow which case it is.
        frame = native::SavedFrame{saved->x, saved->y, saved->width, saved->height};
        start.maximized = saved->maximized;
    }
    // Logical pixels: the same physical size is the saved size times the saved scale over the scale now.
    const native::LengthRatio ratio{saved ? saved->scale : 1, std::max(m.scale, 1)};
    // A width of 800 saved at scale 2 comes with the ratio 2 to 1 on a monitor of scale 1, where
    // 1600 is the same physical size.
    const native::WindowBox box =
        native::fitWindow(frame, found, ratio, {0, 0, 1680, 1100}, m.workArea.width, m.workArea.height);
    start.frame = {m.workArea.x + box.x, m.workArea.y + box.y, box.cx, box.cy};
    return start;
}

}  // namespace program::gtk
