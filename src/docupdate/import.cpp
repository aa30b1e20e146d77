// The offline import: a transport file brought on a stick, with the "latest.json" that describes it in
// the same folder, stored as an install from the distribution server would store it.
#include "base/format.h"
#include "docupdate/reader.h"
#include "platform/platform.h"

namespace docupdate {

base::Result<std::string> importPackage(const std::string& root, std::string_view builtIn,
                                        const std::string& transportFile) {
    const std::string manifestPath = platform::JoinPath({platform::ParentFolder(transportFile), "latest.json"});
    auto body = platform::ReadSmallFile(manifestPath, kManifestLimit);
    if (!body) return std::unexpected(body.error());
    auto rel = readManifest(*body);
    if (!rel) return std::unexpected(rel.error());
    // The scan would delete it again at once.
    if (rel->Version <= builtIn)
        return base::fail(base::format("资源版本 %s 不比内置版本 %s 新", rel->Version, std::string(builtIn)));

    reader r;
    r.root = root;
    r.version = std::string(builtIn);
    if (auto st = r.installFile(base::Context::background(), transportFile, *rel); !st)
        return std::unexpected(st.error());
    return base::format("已导入文档资源 %s: %s", rel->Version, platform::JoinPath({root, rel->Version + ".zip"}));
}

base::Result<std::string> ImportPackage(std::string version, const std::string& transportFile) {
    auto root = storeFolder();
    if (!root) return std::unexpected(root.error());
    return importPackage(*root, version, transportFile);
}

}  // namespace docupdate
