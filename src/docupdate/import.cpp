// The offline import: a transport file brought on a stick, with the "latest.json" that describes it in
// the same folder, stored as an install from the distribution server would store it.
//
// `-install` is the user's own command, so its failures say which file is missing or wrong and why, where
// the update routes (whose texts reach only the log) keep the install's short texts.
#include "base/format.h"
#include "docupdate/reader.h"
#include "platform/platform.h"

namespace docupdate {

namespace {

// The install's texts for a transport file whose bytes are not the release's, and for an unpacked package
// of another length than the manifest's: the import says more in their place.
constexpr std::string_view kInstallVerifyText = "资源包校验失败";
constexpr std::string_view kInstallLengthText = "资源包长度不符";

const std::string_view kXzMagic("\xFD" "7zXZ\0", 6);

bool looksLikeZip(std::string_view head) { return head.starts_with("PK\x03\x04") || head.starts_with("PK\x05\x06"); }

// What the transport file is before anything is read from the manifest: its length and first bytes.
struct TransportFacts {
    std::uint64_t size = 0;
    std::string head;
};

base::Result<TransportFacts> inspectTransport(const std::string& path) {
    auto file = platform::File::openForReading(path);
    if (!file) {
        if (platform::isNotFound(file.error())) return base::fail(base::format("资源包 %s 不存在", path));
        if (platform::listFolder(path))
            return base::fail(base::format("%s 是文件夹，不是资源包：请给出其中的 <版本>.zip.xz 文件", path));
        return base::fail(file.error());
    }
    TransportFacts facts;
    auto size = file->size();
    if (!size) return base::fail(size.error());
    facts.size = *size;
    char head[6];
    size_t got = 0;
    while (got < sizeof head) {
        auto n = file->read(head + got, sizeof head - got);
        if (!n) return base::fail(n.error());
        if (*n == 0) break;
        got += *n;
    }
    facts.head.assign(head, got);
    return facts;
}

base::Result<release> readManifestBeside(const std::string& transportFile) {
    const std::string path = platform::joinPath({platform::parentFolder(transportFile), "latest.json"});
    auto body = platform::readSmallFile(path, kManifestLimit);
    if (!body) {
        if (platform::isNotFound(body.error()))
            return base::fail(base::format("找不到 %s：描述资源包的 latest.json 须与资源包在同一文件夹", path));
        return base::fail(body.error());
    }
    auto rel = readManifest(*body);
    if (!rel) return base::fail(base::format("%s: %v", path, rel.error()));
    return rel;
}

// The transport file's first bytes and length against the release, before it is copied.
base::Status checkTransport(const std::string& path, const TransportFacts& facts, const release& rel) {
    const std::string wanted = rel.Version + ".zip.xz";
    if (looksLikeZip(facts.head))
        return base::fail(base::format("%s 是未压缩的 zip 包，不是资源包：需要发布工具写出的 %s", path, wanted));
    if (facts.head.size() == kXzMagic.size() && facts.head != kXzMagic)
        return base::fail(base::format("%s 不是 xz 文件，不是资源包：需要发布工具写出的 %s", path, wanted));
    const auto size = static_cast<std::int64_t>(facts.size);
    if (size < rel.Size)
        return base::fail(base::format("%s 只有 %d 字节，latest.json 写的是 %d 字节：文件不完整", path, size, rel.Size));
    if (size > rel.Size)
        return base::fail(base::format("%s 有 %d 字节，latest.json 写的是 %d 字节：不是它描述的资源包", path, size,
                                       rel.Size));
    return {};
}

// The install's error, with the file it is about.
base::Error explainInstallError(const std::string& path, const release& rel, const base::Error& err) {
    if (err.text == kInstallVerifyText)
        return base::makeError(base::format("%s 的 SHA-256 与 latest.json 写的 %s 不符：文件已损坏或属于另一个版本",
                                            path, rel.SHA256));
    if (err.text == kInstallLengthText)
        return base::makeError(base::format("%s 解压后不是 latest.json 写的 %d 字节", path, rel.Unpacked));
    return base::makeError(base::format("%s: %v", path, err));
}

}  // namespace

base::Result<std::string> importPackage(const std::string& root, std::string_view builtIn,
                                        const std::string& transportFile) {
    auto facts = inspectTransport(transportFile);
    if (!facts) return base::fail(facts.error());
    auto rel = readManifestBeside(transportFile);
    if (!rel) return base::fail(rel.error());
    // The scan would delete it again at once.
    if (rel->Version <= builtIn)
        return base::fail(base::format("资源版本 %s 不比内置版本 %s 新", rel->Version, std::string(builtIn)));
    if (auto st = checkTransport(transportFile, *facts, *rel); !st) return base::fail(st.error());

    reader r;
    r.root = root;
    r.version = std::string(builtIn);
    if (auto st = r.installFile(base::Context::background(), transportFile, *rel); !st)
        return base::fail(explainInstallError(transportFile, *rel, st.error()));
    return base::format("已导入文档资源 %s: %s", rel->Version, platform::joinPath({root, rel->Version + ".zip"}));
}

base::Result<std::string> importPackage(std::string version, const std::string& transportFile) {
    auto root = storeFolder();
    if (!root) return base::fail(root.error());
    return importPackage(*root, version, transportFile);
}

}  // namespace docupdate
