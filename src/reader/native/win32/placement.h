// The reader window's remembered placement: the 88-byte registry record and the arithmetic that puts a window
// back on its monitor. Free of Win32 types, so that the arithmetic is tested on every platform.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "reader/native/core/window_box.h"

namespace program::native {

inline constexpr std::size_t kPlacementSize = 88;
using PlacementBytes = std::array<std::uint8_t, kPlacementSize>;

// The record: the monitor's device name (32 UTF-16 units, NUL-terminated), the normal rectangle relative to
// the monitor's full rectangle, in pixels at dpi, and whether the window is shown maximised.
struct PlacementRecord {
    std::array<char16_t, 32> device{};
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t dpi = 0;
    std::int32_t maximized = 0;
};

// The record in a stored value, or none when the value is not one we accept: not exactly 88 bytes, an empty
// or unterminated device name, a dpi outside 48..960, a width or height outside 1..131072.
std::optional<PlacementRecord> readPlacement(const std::uint8_t* bytes, std::size_t length);

// The stored form: 32-bit little-endian integers after the device name.
PlacementBytes writePlacement(const PlacementRecord& record);

// Where the window goes inside the chosen monitor's work area (width by height), as offsets from its top-left
// corner and a size. saved is the valid record or none; found tells that its monitor was found by name; dpi is
// the new window's.
WindowBox placeWindow(const std::optional<PlacementRecord>& saved, bool found, std::int32_t dpi,
                      std::int32_t workWidth, std::int32_t workHeight);

}  // namespace program::native
