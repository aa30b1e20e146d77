// The HTTP/1.1 server: kept-alive and pipelined connections, the four time-outs, graceful shutdown.
// Requests run on a bounded pool of worker threads that grows whenever a handler blocks, so one handler
// may block for minutes without stalling other connections; a connection waiting for (the rest of) its
// request holds no thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "http/http.h"

namespace http {

struct ServerConfig {
    std::string addr;  // "host:port" as Go writes it; "[::1]:46173" for IPv6
    HandlerPtr handler;
    std::chrono::milliseconds readHeaderTimeout{10'000};  // reading one request's header
    std::chrono::milliseconds readTimeout{30'000};        // reading a whole request, body included
    std::chrono::milliseconds writeTimeout{30'000};       // writing the answer, from the end of the header
    std::chrono::milliseconds idleTimeout{120'000};       // waiting for the next request on a kept-alive connection
    std::size_t maxHeaderBytes = 1 << 20;                 // larger headers get 431
    std::size_t maxBodyBytes = 8 << 20;                   // larger bodies get 413
    std::size_t maxWorkers = 256;                         // threads that answer requests, at most
};

// A bound, listening socket that has not been served yet.
class Listener {
public:
    Listener() = default;
    Listener(Listener&& other) noexcept;
    Listener& operator=(Listener&& other) noexcept;
    ~Listener();
    // The bound local address, "127.0.0.1:46173".
    const std::string& addr() const { return addr_; }
    int port() const { return port_; }
    bool valid() const { return handle_ >= 0; }

private:
    friend class Server;
    friend base::Result<Listener> listen(const std::string& addr);
    long long handle_ = -1;  // native socket
    std::string addr_;
    int port_ = 0;
};

// Binds a TCP listener on "host:port" (an empty host listens on every interface, port 0 lets the system
// choose). The error wraps the system's, so platform::isAddrInUse recognises "address already in use".
base::Result<Listener> listen(const std::string& addr);

// The error that Serve returns after Shutdown or Close: its text is kServerClosed, and isServerClosed tells
// it by its code (a wrapped or copied error keeps it), never by its words.
inline constexpr std::string_view kServerClosed = "http: Server closed";
base::Error serverClosedError();
bool isServerClosed(const base::Error& err);

class Server {
public:
    explicit Server(ServerConfig config);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The settings; change them before serving. The handler is handler()/setHandler.
    ServerConfig& config();
    HandlerPtr handler() const;
    // Safe at any time: each request takes the handler current at its start and keeps it to its end.
    void setHandler(HandlerPtr h);

    // Listens on config().addr and serves until Shutdown or Close (then the kServerClosed error) or a failure.
    base::Status ListenAndServe();
    // Serves an open listener until Shutdown or Close (the kServerClosed error), or until the listener fails
    // for good (that error; the connections are closed as by Close). Transient accept failures, such as
    // running out of file descriptors, are waited out.
    base::Status Serve(Listener listener);

    // Stops listening, closes idle connections, cancels the contexts of running requests and waits, up to
    // the limit, for them to end. "context deadline exceeded" when they did not end in time. Safe from any
    // thread.
    base::Status Shutdown(std::chrono::milliseconds limit);
    // Closes the listener and every connection at once, cancelling the running requests.
    void Close();

    struct Impl;  // the connections, workers and accept loop; public so that the writers can refer to it

private:
    std::shared_ptr<Impl> impl_;  // shared with the server's threads, which may outlive the Server
};

// For tests: every later attempt of a server to start a thread fails, as when the system refuses one.
void failThreadStartsForTesting(bool fail);

}  // namespace http
