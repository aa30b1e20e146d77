// Test helper: a fresh, empty folder of its own below the system's temporary folder.
#pragma once

#include <filesystem>
#include <string>

#include "platform/platform.h"

namespace testsupport {

// The new folder's path, named by the prefix and random digits; empty when none could be made.
inline std::string freshFolder(const std::string& prefix) {
    std::error_code ec;
    const auto base = std::filesystem::temp_directory_path(ec);
    if (ec) return {};
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto path = base / (prefix + "-" + platform::randomDigits());
        if (std::filesystem::create_directory(path, ec)) return path.string();
        if (ec) return {};
    }
    return {};
}

}  // namespace testsupport
