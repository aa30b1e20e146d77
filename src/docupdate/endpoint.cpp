// The reader as the server's handler: site requests on the active site with the version's entity tag,
// and the private update routes "check" and "install".
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "log/log.h"
#include "docupdate/reader.h"
#include "http/access.h"
#include "http/json_text.h"

namespace docupdate {

namespace {

constexpr std::string_view kPrivatePrefix = "/__crv_docs_update/";
constexpr std::string_view kNdjson = "application/x-ndjson";

// JSON objects of the routes: members in ascending order of their names, compact, one line feed.
std::string resultObject(const std::string& current, const release& latest) {
    return "{\"current\":" + http::jsonQuote(current) + ",\"latest\":" + http::jsonQuote(latest.Version) +
           ",\"size\":" + std::to_string(latest.Size) + "}\n";
}

std::string streamedResultLine(const std::string& current, const release& latest) {
    return "{\"current\":" + http::jsonQuote(current) + ",\"latest\":" + http::jsonQuote(latest.Version) +
           ",\"phase\":\"done\",\"size\":" + std::to_string(latest.Size) + "}\n";
}

std::string progressLine(std::string_view phase, std::int64_t received, std::int64_t total) {
    return "{\"phase\":" + http::jsonQuote(phase) + ",\"received\":" + std::to_string(received) +
           ",\"total\":" + std::to_string(total) + "}\n";
}

constexpr std::string_view kErrorLine = "{\"phase\":\"error\"}\n";

void writeJson(http::ResponseWriter& w, const std::string& body) {
    w.Header().set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(body);
}

base::Status writeLine(http::ResponseWriter& w, std::string_view line) {
    if (auto n = w.Write(line); !n) return base::fail(n.error());
    return http::flush(w);
}

// The failure answer of both routes; the page never sees the error's text.
void failUpdate(http::ResponseWriter& w, const base::Error& err, bool streamed) {
    base::log::printf("文档更新失败: %v", err);
    if (streamed) {
        (void)writeLine(w, kErrorLine);
        return;
    }
    http::plainError(w, "Update failed", 502);
}

}  // namespace

void reader::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
    if (!std::string_view(r.path).starts_with(kPrivatePrefix)) {
        // The record and its package stay as they are until this response has ended, whatever a scan
        // publishes meanwhile; the scan does not wait for it.
        auto current = site.read();
        if (!current) return http::plainError(w, "Service unavailable", 503);  // a reader never published
        w.Header().set("ETag", current->etag);
        current->handler->ServeHTTP(w, r);
        return;
    }

    w.Header().set("Cache-Control", "no-store");
    if (!http::checkPrivateAccess(r, "update", /*requireOrigin=*/true)) {
        http::plainError(w, "Forbidden", 403);
        return;
    }
    if (r.method != "POST") {
        w.Header().set("Allow", "POST");
        http::plainError(w, "Method not allowed", 405);
        return;
    }
    std::unique_lock running(op, std::try_to_lock);
    if (!running.owns_lock()) {
        http::plainError(w, "Update in progress", 409);
        return;
    }

    const std::string_view route = std::string_view(r.path).substr(kPrivatePrefix.size());
    if (route == "check") {
        loadNewest();
        next = release{};
        auto rel = check(r.ctx.withTimeout(checkDeadline));
        if (!rel) {
            failUpdate(w, rel.error(), false);
            return;
        }
        next = *rel;
        writeJson(w, resultObject(version, next));
        return;
    }
    if (route != "install") {
        http::plainError(w, "404 page not found", 404);
        return;
    }

    // An install may take longer than the server's write time-out.
    (void)http::clearWriteDeadline(w);
    if (next.Version.empty() || r.queryValue("version") != next.Version) {
        http::plainError(w, "Check again", 409);
        return;
    }

    const bool streamed = r.header.get("Accept") == kNdjson;
    ProgressReporter report;
    if (streamed) {
        w.Header().set("Content-Type", std::string(kNdjson));
        const std::int64_t total = next.Size;
        report = [&w, total](std::string_view phase, std::int64_t count) {
            return writeLine(w, progressLine(phase, count, total));
        };
    }

    auto run = [&]() -> base::Status {
        if (next.Version > version) {
            // The page hears of the install before anything can fail; the install then names the bytes
            // that a cut download of this release kept, if any.
            if (report) {
                if (auto st = report("downloading", 0); !st) return st;
            }
            if (auto st = install(r.ctx, report, next); !st) return st;
        }
        loadNewest();
        if (version < next.Version) return base::fail("资源没有激活");
        return {};
    };
    if (auto st = run(); !st) {
        failUpdate(w, st.error(), streamed);
        return;
    }
    if (streamed) {
        (void)writeLine(w, streamedResultLine(version, next));
        return;
    }
    writeJson(w, resultObject(version, next));
}

}  // namespace docupdate
