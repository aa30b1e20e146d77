// Where a reader window goes inside its monitor's work area, in every window: the saved size converted to the
// monitor's scale, clamped onto the work area, at the saved position when the monitor was found by name, else
// centred. Each window keeps its own saved record (a registry value, a file) and says what "scale" means for
// it; the arithmetic is this one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

namespace program::native {

// The system's MulDiv: a·b/c on 64 bits, rounded half away from zero; -1 when c is 0 or the result does not fit.
inline std::int32_t mulDiv(std::int32_t a, std::int32_t b, std::int32_t c) {
    if (c == 0) return -1;
    std::int64_t product = std::int64_t(a) * b;
    std::int64_t divisor = c;
    if (divisor < 0) {
        product = -product;
        divisor = -divisor;
    }
    std::int64_t half = divisor / 2;
    std::int64_t result = product < 0 ? (product - half) / divisor : (product + half) / divisor;
    if (result > 2147483647 || result < -2147483647) return -1;
    return static_cast<std::int32_t>(result);
}

// The saved rectangle: offsets from the monitor's top-left corner and a size, in the units it was saved in.
struct SavedFrame {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// A saved length becomes mulDiv(length, numerator, denominator) on the chosen monitor: for pixels, the dpi
// now over the dpi then; for logical pixels, the scale factor then over the one now.
struct LengthRatio {
    std::int32_t numerator = 1;
    std::int32_t denominator = 1;
};

// The window's offsets from the work area's top-left corner, and its size.
struct WindowBox {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t cx = 0;
    std::int32_t cy = 0;
};

// saved: the valid record or none; found: its monitor was found by name; fresh: the size of a window without
// a record, before the nine-tenths cap.
inline WindowBox fitWindow(const std::optional<SavedFrame>& saved, bool found, LengthRatio scale, WindowBox fresh,
                           std::int32_t workWidth, std::int32_t workHeight) {
    WindowBox box;
    if (saved) {
        box.cx = std::min(std::max(mulDiv(saved->width, scale.numerator, scale.denominator), 1), workWidth);
        box.cy = std::min(std::max(mulDiv(saved->height, scale.numerator, scale.denominator), 1), workHeight);
    } else {
        box.cx = std::min(workWidth * 9 / 10, fresh.cx);
        box.cy = std::min(workHeight * 9 / 10, fresh.cy);
    }
    if (saved && found) {
        box.x = std::min(std::max(mulDiv(saved->x, scale.numerator, scale.denominator), 0), workWidth - box.cx);
        box.y = std::min(std::max(mulDiv(saved->y, scale.numerator, scale.denominator), 0), workHeight - box.cy);
    } else {
        box.x = (workWidth - box.cx) / 2;
        box.y = (workHeight - box.cy) / 2;
    }
    return box;
}

}  // namespace program::native
