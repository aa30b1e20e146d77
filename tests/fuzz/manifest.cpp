// The reader of latest.json's body on arbitrary text, checked against a plain model built on the JSON
// library's document parser: where the member names are plain and distinct, both must agree on whether
// the body reads and on every field.
#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "docupdate/reader.h"

namespace {

using nlohmann::json;

[[noreturn]] void fault(const char* what, std::string_view body) {
    std::fprintf(stderr, "manifest: %s\nbody: %.*s\n", what, static_cast<int>(body.size()), body.data());
    std::abort();
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool plainAscii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// What the manifest should read as, or nothing where the model does not apply (folded non-ASCII names,
// names that differ only in letter case, which make the member order matter).
struct Model {
    bool applies = false;
    std::optional<docupdate::release> rel;
};

Model expected(std::string_view body) {
    std::vector<std::string> topKeys;
    json::parser_callback_t collect = [&topKeys](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::key && depth == 1) topKeys.push_back(parsed.get<std::string>());
        return true;
    };
    json doc = json::parse(body.begin(), body.end(), collect, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return {true, std::nullopt};
    if (doc.is_null()) return {true, docupdate::release{}};
    if (!doc.is_object()) return {true, std::nullopt};
    std::set<std::string> seen;
    for (const std::string& k : topKeys)
        if (!plainAscii(k) || !seen.insert(lower(k)).second) return {};

    docupdate::release rel;
    auto integer = [](const json& v, std::int64_t& out) {
        if (v.is_null()) return true;
        if (v.is_number_unsigned()) {
            if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return false;
            out = static_cast<std::int64_t>(v.get<std::uint64_t>());
            return true;
        }
        if (!v.is_number_integer()) return false;
        out = v.get<std::int64_t>();
        return true;
    };
    auto text = [](const json& v, std::string& out) {
        if (v.is_null()) return true;
        if (!v.is_string()) return false;
        out = v.get<std::string>();
        return true;
    };
    for (const auto& [k, v] : doc.items()) {
        std::string name = lower(k);
        bool ok = true;
        if (name == "format") ok = integer(v, rel.Format);
        else if (name == "size") ok = integer(v, rel.Size);
        else if (name == "unpackedsize") ok = integer(v, rel.Unpacked);
        else if (name == "version") ok = text(v, rel.Version);
        else if (name == "sha256") ok = text(v, rel.SHA256);
        if (!ok) return {true, std::nullopt};
    }
    return {true, rel};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 8192) return 0;  // the longest body that the update check reads
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto got = docupdate::parseManifest(body);

    if (got && !json::accept(body.begin(), body.end())) fault("read a body that is not JSON", body);
    if (body.starts_with("\xEF\xBB\xBF")) {
        if (got) fault("read a body with a byte-order mark", body);
        return 0;
    }
    Model want = expected(body);
    if (!want.applies) return 0;
    if (got.has_value() != want.rel.has_value()) fault(got ? "read a body the model refuses" : "refused a body the model reads", body);
    if (!got) return 0;
    if (got->Format != want.rel->Format || got->Size != want.rel->Size || got->Unpacked != want.rel->Unpacked ||
        got->Version != want.rel->Version || got->SHA256 != want.rel->SHA256)
        fault("fields differ from the model", body);
    return 0;
}
