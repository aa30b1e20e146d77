#include "reader/native/gtk/placement.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace reader::gtk {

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
    return ec == std::errc() && end == value.data() + value.size();
}

bool plainName(std::string_view name) {
    if (name.empty() || name.size() > kMaxMonitorName) return false;
    return std::none_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

bool sameName(std::string_view a, std::string_view b) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char p, char q) { return lower(p) == lower(q); });
}

}  // namespace

int mulDiv(int a, int b, int c) {
    if (c == 0) return -1;
    std::int64_t p = std::int64_t(a) * b;
    std::int64_t q = p / c;
    std::int64_t r = p % c;
    if (2 * (r < 0 ? -r : r) >= (c < 0 ? -std::int64_t(c) : c)) q += ((p < 0) != (c < 0)) ? -1 : 1;
    return int(std::clamp<std::int64_t>(q, INT32_MIN, INT32_MAX));
}

std::string formatPlacement(const placement& p) {
    return "monitor " + p.monitor + "\nx " + std::to_string(p.x) + "\ny " + std::to_string(p.y) + "\nwidth " +
           std::to_string(p.width) + "\nheight " + std::to_string(p.height) + "\nscale " + std::to_string(p.scale) +
           "\nmaximized " + (p.maximized ? "1" : "0") + "\n";
}

std::optional<placement> parsePlacement(std::string_view text) {
    placement p;
    std::string_view monitor;
    int maximized = 0;
    if (!field(text, "monitor", monitor) || !plainName(monitor)) return std::nullopt;
    p.monitor = monitor;
    if (!intField(text, "x", p.x) || !intField(text, "y", p.y) || !intField(text, "width", p.width) ||
        !intField(text, "height", p.height) || !intField(text, "scale", p.scale) ||
        !intField(text, "maximized", maximized) || !text.empty())
        return std::nullopt;
    if (p.width < 1 || p.width > kMaxSize || p.height < 1 || p.height > kMaxSize || p.scale < 1 ||
        p.scale > kMaxScale || (maximized != 0 && maximized != 1))
        return std::nullopt;
    p.maximized = maximized == 1;
    return p;
}

windowStart restorePlacement(const std::optional<placement>& saved, const std::vector<monitorInfo>& monitors,
                             std::size_t underPointer) {
    windowStart start;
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
    const monitorInfo& m = monitors[start.monitor];
    const int w = m.workArea.width, h = m.workArea.height, scale = std::max(m.scale, 1);
    int cx, cy;
    if (saved) {
        cx = std::clamp(mulDiv(saved->width, saved->scale, scale), 1, std::max(w, 1));
        cy = std::clamp(mulDiv(saved->height, saved->scale, scale), 1, std::max(h, 1));
        start.maximized = saved->maximized;
    } else {
        cx = std::min(w * 9 / 10, 1680);
        cy = std::min(h * 9 / 10, 1100);
    }
    int x, y;
    if (found) {
        x = std::clamp(mulDiv(saved->x, saved->scale, scale), 0, std::max(w - cx, 0));
        y = std::clamp(mulDiv(saved->y, saved->scale, scale), 0, std::max(h - cy, 0));
    } else {
        x = (w - cx) / 2;
        y = (h - cy) / 2;
    }
    start.frame = {m.workArea.x + x, m.workArea.y + y, cx, cy};
    return start;
}

}  // namespace reader::gtk
