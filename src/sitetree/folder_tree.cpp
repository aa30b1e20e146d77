// A folder on disk as a site tree: every open looks at the file system afresh, and each open file has its
// own stream, so concurrent reads need no locking.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

#include "sitetree/sitetree.h"

namespace sitetree {
namespace {

namespace fs = std::filesystem;

// Tree names are UTF-8 on every system.
fs::path toPath(std::string_view utf8) {
    return fs::path(std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::int64_t modTimeOf(const fs::path& p) {
    std::error_code ec;
    auto t = fs::last_write_time(p, ec);
    if (ec) return 0;
    auto sys = std::chrono::file_clock::to_sys(t);
    return std::chrono::floor<std::chrono::seconds>(sys).time_since_epoch().count();
}

class FolderFile final : public File {
public:
    FolderFile(std::string name, FileInfo info, std::ifstream in)
        : name_(std::move(name)), info_(info), in_(std::move(in)) {}

    base::Result<FileInfo> stat() override { return info_; }

    base::Result<std::string_view> readAll() override {
        if (info_.isDir) return base::fail("read " + name_ + ": is a folder");
        if (!loaded_) {
            // Read to the end rather than trusting the size seen at open: the file may have changed since.
            in_.seekg(0, std::ios::end);
            std::streamoff end = in_.tellg();
            in_.seekg(0, std::ios::beg);
            if (!in_ || end < 0) return base::fail("read " + name_ + ": cannot read");
            bytes_.resize(static_cast<size_t>(end));
            in_.read(bytes_.data(), end);
            if (in_.gcount() != end) return base::fail("read " + name_ + ": short read");
            loaded_ = true;
        }
        return std::string_view(bytes_);
    }

    base::Status readAt(std::uint64_t offset, std::span<char> into) override {
        if (loaded_) return File::readAt(offset, into);
        if (info_.isDir) return base::fail("read " + name_ + ": is a folder");
        in_.clear();
        in_.seekg(static_cast<std::streamoff>(offset));
        in_.read(into.data(), static_cast<std::streamsize>(into.size()));
        if (!in_ || in_.gcount() != static_cast<std::streamsize>(into.size())) return base::fail("read " + name_ + ": short read");
        return {};
    }

private:
    std::string name_;
    FileInfo info_;
    std::ifstream in_;
    std::string bytes_;
    bool loaded_ = false;
};

class FolderTree final : public Tree {
public:
    explicit FolderTree(std::string root) : root_(toPath(root)) {}

    base::Result<std::unique_ptr<File>> open(std::string_view name) const override {
        std::string n(name);
        if (!usableName(name)) return base::fail("open " + n + ": invalid argument");
        fs::path p = name == "." ? root_ : root_ / toPath(name);
        std::error_code ec;
        fs::file_status st = fs::status(p, ec);
        if (ec) return base::fail(base::systemError("open " + n, ec));
        FileInfo info;
        info.modTime = modTimeOf(p);
        if (fs::is_directory(st)) {
            info.isDir = true;
            return std::make_unique<FolderFile>(std::move(n), info, std::ifstream());
        }
        if (!fs::is_regular_file(st)) return base::fail("open " + n + ": not a regular file");
        std::ifstream in(p, std::ios::binary);
        if (!in) return base::fail("open " + n + ": cannot open");
        info.size = fs::file_size(p, ec);
        if (ec) return base::fail(base::systemError("open " + n, ec));
        return std::make_unique<FolderFile>(std::move(n), info, std::move(in));
    }

private:
    // A tree path that also means the same file to the operating system: no NUL (which would cut the name
    // short) and, on Windows, none of the characters that it reads as separators or drive letters.
    static bool usableName(std::string_view name) {
        if (!validPath(name)) return false;
        if (name.find('\0') != std::string_view::npos) return false;
#ifdef _WIN32
        if (name.find_first_of("\\:") != std::string_view::npos) return false;
#endif
        return true;
    }

    fs::path root_;
};

}  // namespace

TreePtr folderTree(std::string root) { return std::make_shared<const FolderTree>(std::move(root)); }

}  // namespace sitetree
