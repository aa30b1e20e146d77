// Test helper: hand-written HTTP exchanges over a real TCP connection of the platform layer, so that a
// test can send any bytes (a Host, an Origin or a method a browser would never send) and see the reply
// as it came.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "http/http.h"
#include "support/tcp_client.h"

namespace testsupport {

// Connects to "host:port" ("[::1]:port" for IPv6) within the limit.
inline base::Result<support::TcpClient> dial(const std::string& addr,
                                              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto hp = http::splitHostPort(addr);
    if (!hp) return base::fail(hp.error());
    return support::TcpClient::connect(hp->host, std::stoi(hp->port), limit);
}

// Everything that arrives until the peer ends its side or the limit passes.
inline std::string readToEnd(support::TcpClient& c, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string raw;
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        auto n = c.receive(buf, sizeof buf, left);
        if (!n || *n == 0) break;
        raw.append(buf, *n);
    }
    return raw;
}

// Sends the bytes on a fresh connection and gives what the server sent back until it closed the
// connection; empty when no connection could be made.
inline std::string rawExchange(const std::string& addr, std::string_view bytes,
                               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto c = dial(addr, limit);
    if (!c || !c->send(bytes, limit)) return {};
    return readToEnd(*c, limit);
}

struct Reply {
    int status = 0;    // 0 when no reply could be read
    std::string head;  // status line and header fields, all lower-cased
    std::string body;
    bool hasField(std::string_view field) const { return head.find(std::string(field) + "\r\n") != std::string::npos; }
};

inline Reply parseReply(const std::string& raw) {
    Reply out;
    const size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos || raw.size() < 12) return out;
    out.status = std::stoi(raw.substr(9, 3));
    out.head = raw.substr(0, end + 2);
    for (char& c : out.head)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.body = raw.substr(end + 4);
    return out;
}

// One request on a fresh connection; the request should carry "Connection: close".
inline Reply exchange(const std::string& addr, std::string_view request) { return parseReply(rawExchange(addr, request)); }

}  // namespace testsupport
