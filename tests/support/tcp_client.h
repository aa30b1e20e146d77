// A blocking TCP client connection with time limits, for tests that speak to a server byte for byte
// (hand-written requests, half-closed connections).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace support {

class TcpClient {
public:
    // Connects to the host (a numeric IPv4 or IPv6 address, or a name) and port within the limit.
    static base::Result<TcpClient> connect(const std::string& host, int port, std::chrono::milliseconds limit);

    TcpClient() = default;
    TcpClient(TcpClient&& other) noexcept;
    TcpClient& operator=(TcpClient&& other) noexcept;
    ~TcpClient();
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    bool open() const { return handle_ != kClosed; }
    // Sends every byte; an error when the peer has gone or the limit passed first.
    base::Status send(std::string_view bytes, std::chrono::milliseconds limit);
    // Waits up to the limit for bytes; 0 when the peer has ended its side. A time-out is an error.
    base::Result<std::size_t> receive(char* into, std::size_t size, std::chrono::milliseconds limit);
    // Ends the sending direction; the peer reads the end of the stream, and receiving goes on.
    void closeSending();
    void close();

private:
    static constexpr std::intptr_t kClosed = -1;
    std::intptr_t handle_ = kClosed;
};

}  // namespace support
