#include "reader/native/win32/placement.h"

#include <algorithm>

namespace reader::native {

namespace {

std::int32_t readInt(const std::uint8_t* p) {
    return static_cast<std::int32_t>(std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                                     std::uint32_t(p[3]) << 24);
}

void putInt(std::uint8_t* p, std::int32_t value) {
    auto v = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

constexpr std::size_t kIntsAt = 64;

}  // namespace

std::optional<placementRecord> readPlacement(const std::uint8_t* bytes, std::size_t length) {
    if (bytes == nullptr || length != kPlacementSize) return std::nullopt;
    placementRecord r;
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

PlacementBytes writePlacement(const placementRecord& r) {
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

std::int32_t mulDiv(std::int32_t a, std::int32_t b, std::int32_t c) {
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

windowBox placeWindow(const std::optional<placementRecord>& saved, bool found, std::int32_t dpi,
                      std::int32_t workWidth, std::int32_t workHeight) {
    windowBox box;
    if (saved) {
        box.cx = std::min(std::max(mulDiv(saved->width, dpi, saved->dpi), 1), workWidth);
        box.cy = std::min(std::max(mulDiv(saved->height, dpi, saved->dpi), 1), workHeight);
    } else {
        box.cx = std::min(workWidth * 9 / 10, mulDiv(1680, dpi, 96));
        box.cy = std::min(workHeight * 9 / 10, mulDiv(1100, dpi, 96));
    }
    if (saved && found) {
        box.x = std::min(std::max(mulDiv(saved->x, dpi, saved->dpi), 0), workWidth - box.cx);
        box.y = std::min(std::max(mulDiv(saved->y, dpi, saved->dpi), 0), workHeight - box.cy);
    } else {
        box.x = (workWidth - box.cx) / 2;
        box.y = (workHeight - box.cy) / 2;
    }
    return box;
}

}  // namespace reader::native
