// The file calls that are the same on every system, built from the ones each system implements.
#include "platform/platform.h"

namespace platform {
namespace {

// The last part of a path, after its folder.
std::string fileName(const std::string& path) {
    const std::size_t sep = path.find_last_of(PathSeparator() == '/' ? "/" : "/\\");
    return sep == std::string::npos ? path : path.substr(sep + 1);
}

}  // namespace

base::Status WriteFileSafely(const std::string& path, std::string_view bytes) {
    const std::string folder = ParentFolder(path);
    // A dot first: listings that skip hidden files skip a temporary file left by a killed process.
    auto temp = File::CreateUnique(folder, "." + fileName(path) + "-");
    if (!temp) return base::fail(temp.error());
    const std::string tempPath = temp->Path();
    base::Status st = temp->Write(bytes);
    if (st) st = temp->Sync();
    base::Status closed = temp->Close();
    if (st && !closed) st = closed;
    if (st) st = RenameReplace(tempPath, path);
    if (!st) {
        (void)RemoveFile(tempPath);
        return st;
    }
    return SyncFolder(folder);
}

}  // namespace platform
