// The reader window's remembered placement on Linux: what is saved when the window closes, how a saved
// record is read and judged, and where the window goes on the next start. No GTK type appears here, so the
// rules can be tested without a display.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace program::gtk {

// One saved placement. Positions are relative to the monitor's whole area (not its work area), sizes are
// the window's size when neither maximised nor minimised; both in the logical pixels of `scale`.
struct Placement {
    std::string monitor;  // the monitor's connector name ("DP-1", "HDMI-A-1")
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    int scale = 1;          // the monitor's scale factor when it was written
    bool maximized = false;
};

// The file's text: one "name value" line for each field, in the order above.
std::string formatPlacement(const Placement& p);
// A record read back; nothing when the text is not exactly what formatPlacement writes or a value is out
// of range: an empty or over-long monitor name, a scale outside 1..10, a width or height outside 1..131072.
std::optional<Placement> parsePlacement(std::string_view text);

// A monitor as the window code sees it: its name, its whole area and work area, and its scale factor.
struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};
struct MonitorInfo {
    std::string name;
    Rect geometry;
    Rect workArea;
    int scale = 1;
};

// Where a window starts: the chosen monitor (an index into the list) and the window's rectangle in
// screen coordinates.
struct WindowStart {
    std::size_t monitor = 0;
    Rect frame;
    bool maximized = false;
};

// The saved record's monitor when it is still there (the name compared ignoring ASCII case), else the one
// under the pointer: its saved size corrected for the scale and clamped onto the work area, at its saved
// position when the monitor was found, centred otherwise. Without a valid record: 1680 by 1100 logical
// pixels but at most nine tenths of the work area, centred. `monitors` is not empty; `underPointer`
// indexes it.
WindowStart restorePlacement(const std::optional<Placement>& saved, const std::vector<MonitorInfo>& monitors,
                             std::size_t underPointer);

}  // namespace program::gtk
