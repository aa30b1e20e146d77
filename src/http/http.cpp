/*
 * Provides the parts of an HTTP layer that work on text and on the abstract writer interface. A
 * header map is a plain list searched from the front, so order and repeated fields survive. Query
 * lookups and request building share one percent-decoder, and both split the raw text before
 * decoding it, so an encoded delimiter stays data. The free functions that flush, lift a deadline
 * or register a completion callback find out at run time whether the writer has that ability.
 * Dates pass through a day count relative to 1970-01-01 in both directions, and parsing separates
 * matching a layout from checking the field ranges.
 */
#include "http/http.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace http {

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // The bytes are taken as unsigned char because std::tolower is undefined for negative
        // values, which a plain char above 0x7F may have.
        unsigned char x = a[i], y = b[i];
        if (x == y) continue;
        if (std::tolower(x) != std::tolower(y)) return false;
    }
    return true;
}

// The view points into the stored string, so changing or removing fields can leave it dangling. An
// absent field and a field with an empty value look the same here; has() tells them apart.
std::string_view HeaderMap::get(std::string_view name) const {
    for (const auto& [k, v] : fields_)
        if (equalFold(k, name)) return v;
    return {};
}

bool HeaderMap::has(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return equalFold(f.first, name); });
}

// The first match keeps its place and its spelling of the name. With A:1, B:2, a:3, set("a", "9")
// leaves A:9, B:2.
void HeaderMap::set(std::string_view name, std::string_view value) {
    auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return equalFold(f.first, name); });
    if (it == fields_.end()) {
        fields_.emplace_back(std::string(name), std::string(value));
        return;
    }
    // Assigning before the erase matters when `value` is a view into a later duplicate, because
    // the erase moves or destroys that string.
    it->second.assign(value);
    // Drop any further values of the same field.
    fields_.erase(std::remove_if(it + 1, fields_.end(), [&](const Field& f) { return equalFold(f.first, name); }),
                  fields_.end());
}

void HeaderMap::add(std::string_view name, std::string_view value) {
    fields_.emplace_back(std::string(name), std::string(value));
}

void HeaderMap::del(std::string_view name) {
    fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return equalFold(f.first, name); }),
                  fields_.end());
}

std::vector<std::string_view> HeaderMap::values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [k, v] : fields_)
        if (equalFold(k, name)) out.push_back(v);
    return out;
}

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Calls f(key, value) for each "key=value" pair of a raw query, both still encoded.
template <class F>
void forEachQueryPair(std::string_view query, F&& f) {
    // A true result from f ends the walk. "a=1&&b" gives ("a", "1") and ("b", ""), the empty piece
    // between the ampersands being skipped; "a=b=c" gives ("a", "b=c"), since just the first '='
    // splits.
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        size_t eq = pair.find('=');
        std::string_view key = pair.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        if (f(key, value)) return;
    }
}

}  // namespace

base::Result<std::string> percentDecode(std::string_view s, bool plusAsSpace) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            // Both digits must lie inside the text: "%4" has size 2 and fails at i = 0, while
            // "%41" has size 3 and passes.
            if (i + 2 >= s.size()) return base::fail("invalid URL escape \"" + std::string(s.substr(i)) + "\"");
            int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
            if (hi < 0 || lo < 0) return base::fail("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
            // "%2F" gives 2 * 16 + 15 = 47, which is '/'. The result is not decoded again, so
            // "%2B" stays a plus even when plusAsSpace is set, and "%00" puts a NUL byte into the
            // string.
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && plusAsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// A pair that fails to decode does not end the search: for "a=%zz&a=1" the value of "a" is "1".
// "a=" and a missing "a" both give an empty string, which hasQueryValue distinguishes.
std::string Request::queryValue(std::string_view key) const {
    std::string found;
    forEachQueryPair(rawQuery, [&](std::string_view k, std::string_view v) {
        auto dk = percentDecode(k, true);
        if (!dk || *dk != key) return false;
        auto dv = percentDecode(v, true);
        if (!dv) return false;  // a malformed value is skipped, like Go's ParseQuery
        found = std::move(*dv);
        return true;
    });
    return found;
}

bool Request::hasQueryValue(std::string_view key) const {
    bool found = false;
    forEachQueryPair(rawQuery, [&](std::string_view k, std::string_view v) {
        auto dk = percentDecode(k, true);
        // The value is decoded just to test it, so that this agrees with queryValue: a key whose
        // values are all malformed counts as absent.
        if (!dk || *dk != key || !percentDecode(v, true)) return false;
        found = true;
        return true;
    });
    return found;
}

base::Result<Request> newRequest(std::string_view method, std::string_view target) {
    Request r;
    r.method = std::string(method);
    r.target = std::string(target);
    std::string_view rest = target;
    // An absolute target ("http://host/path") names the host itself.
    if (rest.starts_with("http://") || rest.starts_with("https://")) {
        rest.remove_prefix(rest.find("//") + 2);
        size_t slash = rest.find_first_of("/?");
        r.host = std::string(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
        // `rest` cannot be empty here: it is either "/" or starts at the delimiter found. Setting
        // the path now also makes the decoding step below pass over the text before '?', which is
        // empty in this case.
        if (rest.front() == '?') r.path = "/";
    } else if (rest != "*" && (rest.empty() || rest.front() != '/')) {
        return base::fail("invalid request target");
    }
    // The query is cut off before the path is decoded, so "%3F" in the path becomes a literal '?'
    // and does not start a query.
    size_t q = rest.find('?');
    if (q != std::string_view::npos) {
        r.rawQuery = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    if (r.path.empty()) {
        // plusAsSpace keeps its default of false: a '+' in a path is an ordinary character, unlike
        // in a query.
        auto decoded = percentDecode(rest);
        if (!decoded) return base::fail(decoded.error());
        r.path = std::move(*decoded);
    }
    r.remoteAddr = "192.0.2.1:1234";
    return r;
}

namespace {

// Adapts a callable to the Handler interface and owns it for as long as the handler lives. An
// empty function is accepted at construction and throws std::bad_function_call when a request is
// served.
class FuncHandler : public Handler {
public:
    explicit FuncHandler(HandlerFunction f) : f_(std::move(f)) {}
    void ServeHTTP(ResponseWriter& w, Request& r) override { f_(w, r); }

private:
    HandlerFunction f_;
};

}  // namespace

HandlerPtr handlerFunc(HandlerFunction f) { return std::make_shared<FuncHandler>(std::move(f)); }

base::Status flush(ResponseWriter& w) {
    // This is a cast across to a sibling base: it succeeds when the writer's dynamic type also
    // derives publicly from Flusher, as ConnWriter does.
    if (auto* f = dynamic_cast<Flusher*>(&w)) return f->flush();
    return base::fail("feature not supported");
}

base::Status clearWriteDeadline(ResponseWriter& w) {
    if (auto* c = dynamic_cast<WriteDeadlineController*>(&w)) return c->clearWriteDeadline();
    return base::fail("feature not supported");
}

// On false the callback has been neither stored nor called and is destroyed with the parameter, so
// a caller relying on it for cleanup must do that work itself.
bool afterResponse(ResponseWriter& w, std::function<void()> done) {
    auto* n = dynamic_cast<CompletionNotifier*>(&w);
    if (!n) return false;
    n->onComplete(std::move(done));
    return true;
}

// Content in memory goes out as views with the content itself as the keeper; other content is
// copied through one reused buffer. A length of 0 makes no write call, so it does not trigger the
// header either.
base::Result<size_t> ResponseWriter::writeContent(const ContentPtr& content, std::uint64_t offset, std::uint64_t length) {
    if (auto whole = content->inMemory()) {
        // Testing the offset first keeps the subtraction from wrapping, and no sum is formed that
        // a huge length could overflow. With size 100 and offset 90, a length of 20 fails because
        // 20 > 10.
        if (offset > whole->size() || length > whole->size() - offset) return base::fail("http: content range out of bounds");
        std::string_view bytes = whole->substr(static_cast<size_t>(offset), static_cast<size_t>(length));
        while (!bytes.empty()) {
            auto n = writeStable(bytes, content);
            if (!n) return n;
            // A successful write of zero bytes would otherwise repeat this loop forever.
            if (*n == 0) return base::fail("http: short write");
            bytes.remove_prefix(std::min(*n, bytes.size()));
        }
        return static_cast<size_t>(length);
    }
    std::string piece;
    for (std::uint64_t done = 0; done < length;) {
        // The last piece shrinks to what is left: 150000 bytes are read as 65536, 65536 and 18928.
        piece.resize(static_cast<size_t>(std::min<std::uint64_t>(kContentPiece, length - done)));
        // A read can fail after earlier pieces were already written, so the caller cannot count on
        // still being able to send an error status.
        if (auto st = content->readAt(offset + done, piece); !st) return base::fail(st.error());
        auto n = Write(piece);
        if (!n) return n;
        done += piece.size();
    }
    return static_cast<size_t>(length);
}

void plainError(ResponseWriter& w, std::string_view message, int code) {
    HeaderMap& h = w.Header();
    // A length set earlier for the intended body would not match the error text. These header
    // changes must come before WriteHeader, after which they have no effect.
    h.del("Content-Length");
    h.set("Content-Type", "text/plain; charset=utf-8");
    h.set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(code);
    std::string body(message);
    body += '\n';
    (void)w.Write(body);
}

std::string_view statusText(int code) {
    switch (code) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Request Entity Too Large";
        case 414: return "Request URI Too Long";
        case 416: return "Requested Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        default: return {};
    }
}

bool bodyAllowedForStatus(int code) {
    if (code >= 100 && code <= 199) return false;
    return code != 204 && code != 304;
}

base::Result<HostPort> splitHostPort(std::string_view hp) {
    auto fail = [&](const char* why) {
        return base::fail("address " + std::string(hp) + ": " + why);
    };
    // The last colon is taken as the port separator; the checks below reject hosts for which that
    // is ambiguous. "::1:80" leaves host "::1", which still contains a colon and fails.
    size_t colon = hp.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    std::string_view host;
    if (!hp.empty() && hp.front() == '[') {
        size_t end = hp.find(']');
        if (end == std::string_view::npos) return fail("missing ']' in address");
        // This must precede the next check, which reads hp[end + 1]. For "[::1]" the last colon
        // lies inside the brackets and nothing follows them.
        if (end + 1 == hp.size()) return fail("missing port in address");
        if (end + 1 != colon) return fail(hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
        // For "[::1]:80", end is 4 and colon is 5, so the host is the three characters "::1"
        // without brackets.
        host = hp.substr(1, end - 1);
        if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
        if (hp.substr(end + 1).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
    } else {
        host = hp.substr(0, colon);
        if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
        if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
        if (host.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
    }
    if (hp.substr(colon + 1).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
    if (hp.substr(colon + 1).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
    // The port is not checked to be a number, and either part may be empty: ":80" has an empty
    // host and "h:" an empty port.
    return HostPort{std::string(host), std::string(hp.substr(colon + 1))};
}

namespace {

constexpr std::array<const char*, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day last, so January and February belong
    // to the previous year.
    y -= m <= 2;
    // An era is 400 years, or 146097 days. The adjustment for negative years makes the division
    // round down, which keeps yoe within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Gives the zero-based day counted from 1 March. For 1 January the shifted month is 10, so
    // (153 * 10 + 2) / 5 = 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01, era is 4, yoe 369 and doe 135080; 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil, using the same years that start in March. Day 0 gives era 4, doe
// 135080, yoe 369 and doy 306, hence shifted month 10, day 1, and finally January 1970.
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // The leap days passed so far are taken out before dividing by 365; without this the last days
    // of a year could land in the next one.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

// Case matters here, unlike for weekday names. The 0 for an unknown name is rejected later by
// parseHttpDate.
int monthIndex(std::string_view s) {
    for (size_t i = 0; i < kMonths.size(); ++i)
        if (s == kMonths[i]) return static_cast<int>(i) + 1;
    return 0;
}

}  // namespace

std::string formatHttpDate(std::int64_t t) {
    // Rounds down for times before 1970, so secs stays within 0 to 86399. For t = -1, days is -1
    // and secs 86399, which is 23:59:59 on 31 December 1969.
    std::int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    std::int64_t secs = t - days * 86400;
    std::int64_t y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    // days % 7 may be as low as -6, and adding 11 keeps the sum positive. Day 0 gives 11 % 7 = 4,
    // Thursday; day -1 gives 3, Wednesday.
    int wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02lld:%02lld:%02lld GMT", kDays[wday], d, kMonths[m - 1],
                  static_cast<long long>(y), static_cast<long long>(secs / 3600),
                  static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
    return buf;
}

namespace {

// The number of `width` digits at s[pos], or -1 when they are not all there.
int digitsAt(std::string_view s, size_t pos, size_t width) {
    if (pos + width > s.size()) return -1;
    int v = 0;
    for (size_t i = pos; i < pos + width; ++i) {
        // Signs and blanks are refused too, so a field such as "+5" gives -1.
        if (s[i] < '0' || s[i] > '9') return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

bool isWeekday(std::string_view s, bool full) {
    static constexpr std::string_view names[] = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                                 "Friday", "Saturday", "Sunday"};
    for (std::string_view n : names)
        if (equalFold(s, full ? n : n.substr(0, 3))) return true;
    return false;
}

// Whether s holds `literal` at pos.
bool textAt(std::string_view s, size_t pos, std::string_view literal) { return s.substr(pos, literal.size()) == literal; }

// The defaults are out of range, and the readers store -1 or month 0 for a field they cannot read,
// so one range check in parseHttpDate covers both.
struct DateFields {
    int year = -1, month = 0, day = -1, hh = -1, mm = -1, ss = -1;
};

// "Mon, 02 Jan 2006 15:04:05 GMT"
bool readRfc1123(std::string_view s, DateFields& f) {
    // The size test comes first so that the fixed positions after it exist. True means that the
    // layout fits, not that the numbers are valid.
    if (s.size() != 29 || !isWeekday(s.substr(0, 3), false) || !textAt(s, 3, ", ") || s[7] != ' ' || s[11] != ' ' ||
        s[16] != ' ' || s[19] != ':' || s[22] != ':' || !textAt(s, 25, " GMT"))
        return false;
    f = {digitsAt(s, 12, 4), monthIndex(s.substr(8, 3)), digitsAt(s, 5, 2), digitsAt(s, 17, 2), digitsAt(s, 20, 2),
         digitsAt(s, 23, 2)};
    return true;
}

// "Monday, 02-Jan-06 15:04:05 GMT"
bool readRfc850(std::string_view s, DateFields& f) {
    size_t comma = s.find(',');
    if (comma == std::string_view::npos || !isWeekday(s.substr(0, comma), true)) return false;
    // Weekday names differ in length, so the positions are counted from the comma, after which the
    // layout is fixed at 24 characters including it.
    std::string_view r = s.substr(comma);
    if (r.size() != 24 || !textAt(r, 0, ", ") || r[4] != '-' || r[8] != '-' || r[11] != ' ' || r[14] != ':' ||
        r[17] != ':' || !textAt(r, 20, " GMT"))
        return false;
    int yy = digitsAt(r, 9, 2);
    // Years 00 to 69 become 2000 to 2069, and 70 to 99 become 1970 to 1999. An unreadable year
    // must stay -1, since adding the century would turn it into the valid-looking 1999.
    f = {yy < 0 ? -1 : yy + (yy < 70 ? 2000 : 1900), monthIndex(r.substr(5, 3)), digitsAt(r, 2, 2), digitsAt(r, 12, 2),
         digitsAt(r, 15, 2), digitsAt(r, 18, 2)};
    return true;
}

// "Mon Jan  2 15:04:05 2006" (the day space-padded or two digits)
bool readAsctime(std::string_view s, DateFields& f) {
    if (s.size() != 24 || !isWeekday(s.substr(0, 3), false) || s[3] != ' ' || s[7] != ' ' || s[10] != ' ' ||
        s[13] != ':' || s[16] != ':' || s[19] != ' ')
        return false;
    // In "Jan  2" the padding blank is skipped and one digit read, because digitsAt would refuse
    // the blank.
    int day = s[8] == ' ' ? digitsAt(s, 9, 1) : digitsAt(s, 8, 2);
    f = {digitsAt(s, 20, 4), monthIndex(s.substr(4, 3)), day, digitsAt(s, 11, 2), digitsAt(s, 14, 2),
         digitsAt(s, 17, 2)};
    return true;
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

base::Result<std::int64_t> parseHttpDate(std::string_view text) {
    DateFields f;
    // A reader that returns false leaves f untouched, so the next one starts from the defaults.
    bool read = readRfc1123(text, f) || readRfc850(text, f) || readAsctime(text, f);
    static constexpr int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month range is tested before monthDays is indexed with it. A second of 60 is rejected,
    // and the weekday is not compared with the date.
    bool valid = read && f.year >= 0 && f.month >= 1 && f.day >= 1 && f.hh >= 0 && f.hh <= 23 && f.mm >= 0 &&
                 f.mm <= 59 && f.ss >= 0 && f.ss <= 59 &&
                 f.day <= monthDays[f.month - 1] + (f.month == 2 && leapYear(f.year) ? 1 : 0);
    if (!valid) return base::fail("parsing time \"" + std::string(text) + "\": not an HTTP date");
    // "Sun, 06 Nov 1994 08:49:37 GMT" is day 9075, so the result is 784080000 + 28800 + 2940 + 37
    // = 784111777.
    return daysFromCivil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day)) * 86400 +
           f.hh * 3600 + f.mm * 60 + f.ss;
}

}  // namespace http
