// The parts of the TCP client that are the same on every system; connecting, sending, receiving and
// closing are in posix/ and windows/.
#include "support/tcp_client.h"

namespace support {

TcpClient::TcpClient(TcpClient&& other) noexcept : handle_(other.handle_) { other.handle_ = kClosed; }

TcpClient& TcpClient::operator=(TcpClient&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.handle_;
        other.handle_ = kClosed;
    }
    return *this;
}

TcpClient::~TcpClient() { close(); }

}  // namespace support
