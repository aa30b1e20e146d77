// Small content packages written into temporary folders for the store and zip reader tests.
#pragma once

#include <gtest/gtest.h>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zip/zipwrite.h"
#include "platform/platform.h"

namespace fixture {

// A fresh folder, removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir() {
        auto made = platform::makeUniqueFolder(std::filesystem::temp_directory_path().string(), "corvane-store-test-");
        EXPECT_TRUE(made) << made.error().text;
        if (made) path_ = *made;
    }
    ~TempDir() {
        if (!path_.empty()) (void)platform::removeAll(path_);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return platform::joinPath({path_, name}); }

private:
    std::string path_;
};

inline zip::EntryToWrite file(std::string name, std::string_view data) {
    zip::EntryToWrite e;
    e.name = std::move(name);
    e.data = data;
    e.modTime = 1795042492;  // 2026-11-18 22:54:52 UTC
    return e;
}

// The four files that make a site complete.
inline std::vector<zip::EntryToWrite> completeSite(std::string_view marker = "<p>home</p>") {
    return {file("index.html", marker), file("docs/handbook/index.html", "<p>handbook</p>"),
            file("search-index.json", "[]"), file("updates/index.html", "<p>updates</p>")};
}

inline std::string writePackage(const std::string& path, const std::vector<zip::EntryToWrite>& entries,
                                const zip::WriteOptions& opts = {}) {
    auto st = zip::writeArchive(path, entries, opts);
    EXPECT_TRUE(st) << st.error().text;
    return path;
}

inline void writeFile(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace fixture
