/*
 * Turns command-line arguments into Options, and builds the help listing and the listen address.
 * parseFlags walks the arguments, looks each name up in one constant table and passes the value to
 * setFlag, which converts and stores it; the first failure ends the walk. usageText prints from
 * the same table, so a new row is listed by itself, but setFlag picks the target field by kind and
 * name and has to learn about it separately.
 */
#include "reader/flags.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>

namespace program {
namespace {

enum class Kind { text, integer, boolean };

// The default text is only printed. Parsing never reads it, so the value in effect without the
// flag comes from Options and the two have to agree.
struct FlagDef {
    const char* name;
    Kind kind;
    const char* usage;
    const char* defaultText;  // as the listing shows it; empty for no default
    const char* valueName = nullptr;  // the value's name in the listing; by default its kind's
    bool updateLayer = false;         // defined only in builds with the update layer
};

// Sorted by name, as the listing shows them.
constexpr FlagDef kFlags[] = {
    {"host", Kind::text, "监听地址", "\"127.0.0.1\""},
    {"index", Kind::text, "SPA 回退入口文件", "\"index.html\""},
    {"install", Kind::text, "导入离线资源包 <版本>.zip.xz（同一文件夹中须有 latest.json）后退出", "", "FILE", true},
    {"open", Kind::boolean, "启动后自动打开浏览器", "true"},
    {"port", Kind::integer, "监听端口", "46173"},
    {"version", Kind::boolean, "打印版本号后退出", ""},
};

// Without withInstall an update-layer flag is not found, so parseFlags reports it as undefined,
// just like a misspelled one.
const FlagDef* findFlag(std::string_view name, bool withInstall) {
    for (const auto& f : kFlags)
        if (name == f.name && (withInstall || !f.updateLayer)) return &f;
    return nullptr;
}

// Only these exact spellings count. Others, such as "yes" or "tRUE", give nullopt, which setFlag
// keeps apart from a valid false.
std::optional<bool> parseBool(std::string_view s) {
    if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
    if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
    return std::nullopt;
}

// Integers as the usual flag parsers read them: optional sign, decimal, or 0x / 0o / 0 / 0b prefixes.
// Returns an error word ("parse error" or "value out of range") on failure.
std::optional<std::string> parseInt(std::string_view s, std::int64_t& out) {
    std::string text(s);
    bool negative = false;
    size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int base = 10;
    std::string digits = text.substr(i);
    // A lone "0" stays decimal. "0x1F" becomes base 16 with digits "1F", and "010" becomes base 8
    // with digits "10", which is 8.
    if (digits.size() > 1 && digits[0] == '0') {
        char p = digits[1];
        if (p == 'x' || p == 'X') base = 16, digits = digits.substr(2);
        else if (p == 'o' || p == 'O') base = 8, digits = digits.substr(2);
        else if (p == 'b' || p == 'B') base = 2, digits = digits.substr(2);
        else base = 8, digits = digits.substr(1);
        // Underscores may separate digits only when a base prefix is given.
        std::string clean;
        for (size_t k = 0; k < digits.size(); ++k) {
            if (digits[k] == '_') {
                // An underscore right after the prefix passes, a trailing or doubled one does not:
                // "0x_1F" is 31, "0x1_" and "0x1__F" fail. Without a prefix the digit loop below
                // rejects it.
                if (k + 1 == digits.size() || (k > 0 && digits[k - 1] == '_')) return "parse error";
                continue;
            }
            clean += digits[k];
        }
        digits = clean;
    }
    // Reached by an empty value, a bare sign or a bare prefix such as "0x".
    if (digits.empty()) return "parse error";
    unsigned long long magnitude = 0;
    for (char c : digits) {
        // 99 exceeds every base, so characters that are neither digits nor letters fail the same
        // test as digits too large for the base.
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'z' ? c - 'a' + 10 : c >= 'A' && c <= 'Z' ? c - 'A' + 10 : 99;
        if (d >= base) return "parse error";
        // Tested before multiplying, because unsigned arithmetic would wrap silently and let a
        // huge number pass as a small one.
        if (magnitude > (~0ULL - static_cast<unsigned>(d)) / static_cast<unsigned>(base)) return "value out of range";
        magnitude = magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    }
    // The negative side reaches one further: -9223372036854775808 is accepted, the same magnitude
    // without the minus is out of range.
    const unsigned long long limit = negative ? (1ULL << 63) : (1ULL << 63) - 1;
    if (magnitude > limit) return "value out of range";
    // Negated while still unsigned, since the smallest value has no positive signed counterpart to
    // negate.
    out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return std::nullopt;
}

// Stores a value into the options; an error line when it does not parse.
std::optional<std::string> setFlag(Options& o, const FlagDef& f, std::string_view value) {
    std::string_view name = f.name;
    if (f.kind == Kind::boolean) {
        auto b = parseBool(value);
        if (!b) return "invalid boolean value \"" + std::string(value) + "\" for -" + std::string(name) + ": parse error";
        (name == "open" ? o.open : o.version) = *b;
        return std::nullopt;
    }
    // The table's one integer flag is the port; a second would need a choice by name here.
    if (f.kind == Kind::integer) {
        std::int64_t n = 0;
        if (auto err = parseInt(value, n))
            return "invalid value \"" + std::string(value) + "\" for flag -" + std::string(name) + ": " + *err;
        o.port = n;
        return std::nullopt;
    }
    if (name == "install") o.install = std::string(value);
    else (name == "host" ? o.host : o.index) = std::string(value);
    return std::nullopt;
}

}  // namespace

// A repeated flag overwrites its earlier value. Arguments from the first non-flag on are neither
// read nor reported.
FlagResult parseFlags(const std::vector<std::string>& args, bool withInstall) {
    FlagResult r;
    auto error = [&](std::string line) {
        r.outcome = FlagResult::Outcome::error;
        r.error = std::move(line);
        return r;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view a = args[i];
        if (a.size() < 2 || a[0] != '-') break;  // the first non-flag (or a lone "-") ends the flags
        size_t dashes = a[1] == '-' ? 2 : 1;
        if (dashes == 2 && a.size() == 2) break;  // "--" ends the flags
        std::string_view body = a.substr(dashes);
        // Catches "---x", "-=x" and "--=x", where no name follows the dashes.
        if (body.empty() || body[0] == '-' || body[0] == '=') return error("bad flag syntax: " + std::string(a));
        std::string_view name = body;
        std::optional<std::string_view> value;
        // Only the first "=" splits, so "-index=a=b" gives "a=b". "-host=" gives an empty value
        // that still counts as present, so the next argument is left alone.
        if (size_t eq = body.find('='); eq != std::string_view::npos) {
            name = body.substr(0, eq);
            value = body.substr(eq + 1);
        }
        const FlagDef* f = findFlag(name, withInstall);
        if (!f) {
            // Asked only after the table lookup, so a table row with one of these names would win
            // over the built-in help.
            if (name == "h" || name == "help") {
                r.outcome = FlagResult::Outcome::help;
                return r;
            }
            return error("flag provided but not defined: -" + std::string(name));
        }
        // A boolean never takes the next argument: in "-open false" open becomes true, and "false"
        // then ends the flags.
        if (f->kind == Kind::boolean && !value) value = "true";
        if (!value) {
            if (i + 1 >= args.size()) return error("flag needs an argument: -" + std::string(name));
            // Taken as it stands, even with a leading dash: "-host -open" sets the host to
            // "-open".
            value = args[++i];
        }
        if (auto err = setFlag(r.options, *f, *value)) return error(*err);
    }
    return r;
}

std::string usageText(const std::string& program, bool withInstall) {
    std::string out = "Usage of " + program + ":\n";
    for (const auto& f : kFlags) {
        if (f.updateLayer && !withInstall) continue;
        out += "  -";
        out += f.name;
        if (f.valueName) out += std::string(" ") + f.valueName;
        else if (f.kind == Kind::text) out += " string";
        else if (f.kind == Kind::integer) out += " int";
        out += "\n    \t";
        out += f.usage;
        if (*f.defaultText) {
            out += " (default ";
            out += f.defaultText;
            out += ")";
        }
        out += "\n";
    }
    return out;
}

std::string listenAddress(const Options& o) {
    std::string port = std::to_string(o.port);
    // A colon in the host marks an IPv6 address, which needs brackets to keep its colons apart
    // from the port's: "::1" with 46173 gives "[::1]:46173".
    if (o.host.find(':') != std::string::npos) return "[" + o.host + "]:" + port;
    return o.host + ":" + port;
}

}  // namespace program
