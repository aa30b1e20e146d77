#include "reader/native/win32/placement.h"

namespace program::native {

namespace {

std::int32_t readInt(const std::uint8_t* p) {
    // Each byte is widened to unsigned first, as shifting a byte of 0x80 or more left by 24 would
    // overflow a signed int.
    return static_cast<std::int32_t>(std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                                     std::uint32_t(p[3]) << 24);
}

void putInt(std::uint8_t* p, std::int32_t value) {
    auto v = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// 32 device units of 2 bytes end at 64; six 4-byte integers then reach kPlacementSize, 64 + 24 =
// 88.
constexpr std::size_t kIntsAt = 64;

}  // namespace

std::optional<PlacementRecord> readPlacement(const std::uint8_t* bytes, std::size_t length) {
    if (bytes == nullptr || length != kPlacementSize) return std::nullopt;
    PlacementRecord r;
    for (std::size_t i = 0; i < r.device.size(); ++i)
        r.device[i] = static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    const std::uint8_t* ints = bytes + kIntsAt;
    r.x = readInt(ints);
    r.y = readInt(ints + 4);
    r.width = readInt(ints + 8);
    r.height = readInt(ints + 12);
    r.dpi = readInt(ints + 16);
    r.maximized = readInt(ints + 20);
    if (r.device.front() == 0 || r.device.back() != 0) return std::nullopt;
    // Compared unsigned, so that negative values fall out with the too-large ones.
    if (std::uint32_t(r.dpi) - 48 > 912) return std::nullopt;
    if (std::uint32_t(r.width) - 1 > 0x1FFFF || std::uint32_t(r.height) - 1 > 0x1FFFF) return std::nullopt;
    return r;
}

PlacementBytes writePlacement(const PlacementRecord& r) {
    PlacementBytes bytes{};
    for (std::size_t i = 0; i < r.device.size(); ++i) {
        bytes[2 * i] = static_cast<std::uint8_t>(r.device[i]);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(r.device[i] >> 8);
    }
    std::uint8_t* ints = bytes.data() + kIntsAt;
    putInt(ints, r.x);
    putInt(ints + 4, r.y);
    putInt(ints + 8, r.width);
    putInt(ints + 12, r.height);
    putInt(ints + 16, r.dpi);
    putInt(ints + 20, r.maximized);
    return bytes;
}

WindowBox placeWindow(const std::optional<PlacementRecord>& saved, bool found, std::int32_t dpi,
                      std::int32_t workWidth, std::int32_t workHeight) {
    std::optional<SavedFrame> frame;
    if (saved) frame = SavedFrame{saved->x, saved->y, saved->width, saved->height};
    // Sizes are in pixels at the saved dpi; a fresh window is 1680 by 1100 at 96 dpi.
    const LengthRatio scale{dpi, saved ? saved->dpi : 96};
    return fitWindow(frame, found, scale, {0, 0, mulDiv(1680, dpi, 96), mulDiv(1100, dpi, 96)}, workWidth, workHeight);
}

}  // namespace program::native
