// Tree paths and the sub-tree wrapper.
#include "sitetree/sitetree.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/utf8.h"

namespace sitetree {
namespace {

// Holds the rules for tree paths, a default readAt that copies out of readAll, and a folder of one
// tree presented as a tree of its own. subTree checks the folder once; the SubTree it returns then
// puts the folder's path before each name and asks the parent. Names are validated before they are
// joined, so ".." is refused here.
class SubTree final : public Tree {
public:
    SubTree(TreePtr parent, std::string dir) : parent_(std::move(parent)), dir_(std::move(dir)) {}

    base::Result<std::unique_ptr<File>> open(std::string_view name) const override {
        if (!validPath(name)) return base::fail("open " + std::string(name) + ": invalid argument");
        if (name == ".") return parent_->open(dir_);
        std::string full;
        full.reserve(dir_.size() + 1 + name.size());
        full.append(dir_).append("/").append(name);
        return parent_->open(full);
    }

private:
    TreePtr parent_;
    std::string dir_;
};

}  // namespace

base::Status File::readAt(std::uint64_t offset, std::span<char> into) {
    auto bytes = readAll();
    if (!bytes) return base::fail(bytes.error());
    // With 10 bytes, offset 8 and a target of 3, 3 > 2 fails; nothing is copied in part.
    if (offset > bytes->size() || into.size() > bytes->size() - offset) return base::fail("read: beyond the end of the file");
    std::copy_n(bytes->data() + offset, into.size(), into.data());
    return {};
}

bool validPath(std::string_view name) {
    if (!base::utf8::valid(name)) return false;
    if (name == ".") return true;
    while (true) {
        size_t slash = name.find('/');
        std::string_view elem = name.substr(0, slash);
        // A trailing slash leaves an empty last element, so "a/" is refused.
        if (elem.empty() || elem == "." || elem == "..") return false;
        if (slash == std::string_view::npos) return true;
        name.remove_prefix(slash + 1);
    }
}

base::Result<TreePtr> subTree(TreePtr parent, std::string_view dir) {
    if (!validPath(dir)) return base::fail("sub " + std::string(dir) + ": invalid name");
    auto folder = parent->open(dir);
    if (!folder) return base::fail(folder.error());
    auto info = (*folder)->stat();
    if (!info) return base::fail(info.error());
    if (!info->isDir) return base::fail("sub " + std::string(dir) + ": not a folder");
    // A SubTree over "." would ask for "./x", which validPath refuses.
    if (dir == ".") return parent;
    return std::make_shared<const SubTree>(std::move(parent), std::string(dir));
}

}  // namespace sitetree
