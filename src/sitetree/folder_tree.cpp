// A folder on disk as a site tree: every open looks at the file system afresh, and each open file has its
// own handle, so concurrent reads need no locking.
#include <chrono>
#include <string>
#include <utility>

#include "platform/platform.h"
#include "sitetree/sitetree.h"

namespace sitetree {
namespace {

std::int64_t modTimeOf(const std::string& path) {
    auto t = platform::modifiedTime(path);
    if (!t) return 0;
    return std::chrono::floor<std::chrono::seconds>(*t).time_since_epoch().count();
}

class FolderFile final : public File {
public:
    FolderFile(std::string name, FileInfo info, platform::File file)
        : name_(std::move(name)), info_(info), file_(std::move(file)) {}

    base::Result<FileInfo> stat() override { return info_; }

    base::Result<std::string_view> readAll() override {
        if (info_.isDir) return base::fail("read " + name_ + ": is a folder");
        if (!loaded_) {
            // Read to the end rather than trusting the size seen at open: the file may have changed since.
            if (auto st = file_.seek(0); !st) return base::fail(st.error());
            std::string bytes;
            bytes.reserve(static_cast<std::size_t>(info_.size));
            char buf[64 * 1024];
            for (;;) {
                auto n = file_.read(buf, sizeof buf);
                if (!n) return base::fail(n.error());
                if (*n == 0) break;
                bytes.append(buf, *n);
            }
            bytes_ = std::move(bytes);
            loaded_ = true;
        }
        return std::string_view(bytes_);
    }

    base::Status readAt(std::uint64_t offset, std::span<char> into) override {
        if (loaded_) return File::readAt(offset, into);
        if (info_.isDir) return base::fail("read " + name_ + ": is a folder");
        return file_.readAt(offset, into.data(), into.size());
    }

private:
    std::string name_;
    FileInfo info_;
    platform::File file_;  // none for a folder
    std::string bytes_;
    bool loaded_ = false;
};

class FolderTree final : public Tree {
public:
    explicit FolderTree(std::string root) : root_(std::move(root)) {}

    base::Result<std::unique_ptr<File>> open(std::string_view name) const override {
        std::string n(name);
        if (!usableName(name)) return base::fail("open " + n + ": invalid argument");
        const std::string path = name == "." ? root_ : platform::joinPath({root_, name});
        auto folder = platform::isFolder(path);
        if (!folder) return base::fail(folder.error());
        FileInfo info;
        info.modTime = modTimeOf(path);
        if (*folder) {
            info.isDir = true;
            return std::make_unique<FolderFile>(std::move(n), info, platform::File());
        }
        auto file = platform::File::openForReading(path);
        if (!file) return base::fail(file.error());
        auto size = file->size();
        if (!size) return base::fail(size.error());
        info.size = *size;
        return std::make_unique<FolderFile>(std::move(n), info, std::move(*file));
    }

private:
    // A tree path that also means the same file to the operating system: no NUL (which would cut the name
    // short) and none of the characters that the system reads as separators or drive letters.
    static bool usableName(std::string_view name) {
        if (!validPath(name)) return false;
        if (name.find('\0') != std::string_view::npos) return false;
        return !platform::hasSystemSeparator(name);
    }

    std::string root_;
};

}  // namespace

TreePtr folderTree(std::string root) { return std::make_shared<const FolderTree>(std::move(root)); }

}  // namespace sitetree
