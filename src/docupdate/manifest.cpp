// The release manifest: fetching "latest.json", reading it into a `release`, and its validation.
#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>

#include "base/format.h"
#include "docupdate/reader.h"

namespace docupdate {

namespace {

constexpr std::string_view kErrUnreadable = "无效的更新清单";
constexpr std::string_view kErrUnsupported = "不支持的资源清单";

// Member names compare case-insensitively. Besides ASCII letters, the two non-ASCII letters whose simple
// case folding reaches an ASCII letter are folded too: U+017F (long s) and U+212A (Kelvin sign).
bool equalFoldName(std::string_view key, std::string_view field) {
    size_t i = 0;
    for (char want : field) {
        if (i >= key.size()) return false;
        unsigned char c = static_cast<unsigned char>(key[i]);
        if (c < 0x80) {
            if (std::tolower(c) != want) return false;
            ++i;
        } else if (want == 's' && key.substr(i, 2) == "\xC5\xBF") {
            i += 2;
        } else if (want == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
            i += 3;
        } else {
            return false;
        }
    }
    return i == key.size();
}

enum class Field { none, format, version, size, unpacked, sha256 };

Field fieldFor(std::string_view key) {
    static constexpr std::pair<std::string_view, Field> fields[] = {
        {"format", Field::format},         {"version", Field::version}, {"size", Field::size},
        {"unpackedSize", Field::unpacked}, {"sha256", Field::sha256},
    };
    for (auto [name, f] : fields)
        if (key == name) return f;
    static constexpr std::pair<std::string_view, Field> folded[] = {
        {"format", Field::format},         {"version", Field::version}, {"size", Field::size},
        {"unpackedsize", Field::unpacked}, {"sha256", Field::sha256},
    };
    for (auto [name, f] : folded)
        if (equalFoldName(key, name)) return f;
    return Field::none;
}

// Reads the manifest object member by member. Only members of the top-level object fill fields; nested
// values of unknown members are skipped. Any value of the wrong kind for its field fails the parse.
class ManifestReader : public nlohmann::json_sax<nlohmann::json> {
public:
    release rel;

    bool null() override {
        // A body of null reads as the empty record. A null member is the field's zero value, so that
        // with a repeated member the last one wins even when it is null.
        if (!atField()) return true;
        switch (std::exchange(pending_, Field::none)) {
            case Field::format: rel.Format = 0; break;
            case Field::version: rel.Version.clear(); break;
            case Field::size: rel.Size = 0; break;
            case Field::unpacked: rel.Unpacked = 0; break;
            case Field::sha256: rel.SHA256.clear(); break;
            case Field::none: break;
        }
        return true;
    }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t v) override { return integer(v); }
    bool number_unsigned(number_unsigned_t v) override {
        if (v > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) return scalar();
        return integer(static_cast<std::int64_t>(v));
    }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }  // 1.0, 1e3: no
    bool string(string_t& s) override {
        if (!atField()) return depth_ > 0;
        Field f = std::exchange(pending_, Field::none);
        if (f == Field::version) rel.Version = s;
        else if (f == Field::sha256) rel.SHA256 = s;
        else return false;
        return true;
    }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        if (depth_ == 1) pending_ = fieldFor(k);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    bool atField() const { return depth_ == 1 && pending_ != Field::none; }

    // A value that fits no field: fine inside an unknown member, wrong for a field or at the top.
    bool scalar() { return depth_ > 0 && !atField(); }

    bool integer(std::int64_t v) {
        if (!atField()) return depth_ > 0;
        Field f = std::exchange(pending_, Field::none);
        if (f == Field::format) rel.Format = v;
        else if (f == Field::size) rel.Size = v;
        else if (f == Field::unpacked) rel.Unpacked = v;
        else return false;
        return true;
    }

    bool open(bool object) {
        if (depth_ == 0 && !object) return false;  // the manifest is an object
        if (atField()) return false;               // no field takes an object or an array
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        if (depth_ == 1) pending_ = Field::none;
        return true;
    }

    int depth_ = 0;
    Field pending_ = Field::none;
};

bool isHexDigest(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

bool supported(const release& r) {
    return isHexDigest(r.SHA256) && validVersion(r.Version) && r.Format == 1 && r.Size >= 1 &&
           r.Size <= kMaxTransportSize && r.Unpacked >= 1 && r.Unpacked <= kMaxPackageSize;
}

}  // namespace

std::optional<release> parseManifest(std::string_view body) {
    if (body.starts_with("\xEF\xBB\xBF")) return std::nullopt;  // a byte-order mark is not JSON white space
    ManifestReader sax;
    bool ok = nlohmann::json::sax_parse(body.begin(), body.end(), &sax, nlohmann::json::input_format_t::json,
                                        /*strict=*/true);
    if (!ok) return std::nullopt;
    return sax.rel;
}

base::Result<http::ClientResponse> reader::get(const base::Context& ctx, const std::string& name,
                                               const http::BodySink& body) const {
    auto onlyOk = [&name](const http::ClientResponse& res) -> base::Status {
        if (res.status != 200) return base::fail(base::format("%s: HTTP %d", name, res.status));
        return {};
    };
    return client.get(ctx, base + name, onlyOk, body);
}

base::Result<release> reader::check(const base::Context& ctx) const {
    std::string body;
    auto collect = [&body](std::string_view piece) -> base::Result<bool> {
        size_t room = kManifestLimit + 1 - body.size();
        body.append(piece.substr(0, room));
        return body.size() <= kManifestLimit;
    };
    if (auto res = get(ctx, "latest.json", collect); !res) return base::fail(res.error());
    return readManifest(body);
}

base::Result<release> readManifest(std::string_view body) {
    if (body.size() > kManifestLimit) return base::fail(std::string(kErrUnreadable));
    auto rel = parseManifest(body);
    if (!rel) return base::fail(std::string(kErrUnreadable));
    if (!supported(*rel)) return base::fail(std::string(kErrUnsupported));
    return *rel;
}

}  // namespace docupdate
