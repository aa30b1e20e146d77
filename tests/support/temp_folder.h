// Test helper: a fresh, empty folder of its own below the system's temporary folder. Standard library only,
// so that the tests of every library can use it whatever that library may see.
#pragma once

#include <filesystem>
#include <random>
#include <string>

namespace testsupport {

// The new folder's path, named by the prefix and random digits; empty when none could be made.
inline std::string freshFolder(const std::string& prefix) {
    std::error_code ec;
    const auto base = std::filesystem::temp_directory_path(ec);
    if (ec) return {};
    static thread_local std::mt19937_64 random(std::random_device{}());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto path = base / (prefix + "-" + std::to_string(random() % 10'000'000'000ULL));
        if (std::filesystem::create_directory(path, ec)) return path.string();
        if (ec) return {};
    }
    return {};
}

}  // namespace testsupport
