// The HTTP/1.1 server. Connections are read and written asynchronously on a few I/O threads; each request's
// handler runs on a worker thread and writes synchronously: its writes are handed to the connection's strand
// and waited for, so the caller's bytes are sent without a copy.
#include "http/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "http/serve_content.h"
#include "http/worker_pool.h"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Small bodies are held back so that the header and the body leave in one write and get a Content-Length.
constexpr std::size_t kBufferBeforeCommit = 4096;

base::Error asioError(const std::string& op, const boost::system::error_code& ec) {
    // Keep the system's error number so that callers can recognise "address already in use"; the wording is
    // the system's, starting in lower case like the rest of the message.
    std::string reason = ec.message();
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return base::Error{op + ": " + reason, std::error_code(ec.value(), std::generic_category())};
}

std::string formatEndpoint(const tcp::endpoint& ep) {
    auto a = ep.address();
    if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
    return a.to_string() + ":" + std::to_string(ep.port());
}

// The Date header value, formatted once per second.
std::string currentDate() {
    static std::mutex m;
    static std::time_t last = 0;
    static std::string text;
    std::time_t now = std::time(nullptr);
    std::lock_guard lock(m);
    if (now != last) {
        last = now;
        text = formatHttpDate(now);
    }
    return text;
}

}  // namespace

class Connection;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    asio::io_context ioc;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::thread> ioThreads;
    std::unique_ptr<tcp::acceptor> acceptor;
    WorkerPool workers;
    ServerConfig* config = nullptr;

    std::mutex m;
    std::condition_variable changed;
    std::set<std::shared_ptr<Connection>> conns;
    bool closed = false;  // Shutdown or Close was called
    std::atomic<bool> shuttingDown{false};

    void startIo();
    void accept();
    void closeListener();
    void forget(const std::shared_ptr<Connection>& c);
    void stopIo();
    ~Impl();
};

// One client connection. All members except those of the current response writer are touched only on the
// connection's strand.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<Server::Impl> server, tcp::socket socket)
        : server_(std::move(server)), stream_(std::move(socket)) {}

    void start() {
        boost::system::error_code ec;
        stream_.socket().set_option(tcp::no_delay(true), ec);
        auto ep = stream_.socket().remote_endpoint(ec);
        remoteAddr_ = ec ? std::string() : formatEndpoint(ep);
        asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readRequest(); });
    }

    // Closes the connection if it waits for a request (graceful shutdown), or always (immediate close).
    void closeIfIdle() {
        asio::post(stream_.get_executor(), [self = shared_from_this()] {
            if (self->idle_) self->close();
        });
    }
    void closeNow() {
        asio::post(stream_.get_executor(), [self = shared_from_this()] {
            if (self->ctx_) self->ctx_->cancel();
            self->close();
        });
    }

    // Sends the buffers from a worker thread and waits for the write to end.
    boost::system::error_code sendSync(const std::vector<asio::const_buffer>& buffers) {
        std::promise<boost::system::error_code> done;
        auto result = done.get_future();
        asio::post(stream_.get_executor(), [this, self = shared_from_this(), &buffers, &done] {
            if (closed_) {
                done.set_value(asio::error::not_connected);
                return;
            }
            // A write that starts after the deadline fails, whatever the socket would take.
            if (!writeDeadlineCleared_ && Clock::now() >= writeDeadline_) {
                close();
                done.set_value(beast::error::timeout);
                return;
            }
            asio::async_write(stream_, buffers, [&done](boost::system::error_code ec, std::size_t) { done.set_value(ec); });
        });
        // The I/O threads stop only when the server object is destroyed; do not wait for them then.
        while (result.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
            if (server_->ioc.stopped()) return asio::error::shut_down;
        }
        return result.get();
    }

    bool serverShuttingDown() const { return server_->shuttingDown.load(); }

    void clearWriteDeadline() {
        std::promise<void> done;
        auto result = done.get_future();
        asio::post(stream_.get_executor(), [this, self = shared_from_this(), &done] {
            writeDeadlineCleared_ = true;
            stream_.expires_never();
            done.set_value();
        });
        while (result.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready)
            if (server_->ioc.stopped()) return;
    }

private:
    friend class ConnWriter;

    void close() {
        if (closed_) return;
        closed_ = true;
        boost::system::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.close();
        server_->forget(shared_from_this());
    }

    void readRequest() {
        if (closed_) return;
        if (server_->shuttingDown.load() && !firstRequest_) return close();
        idle_ = true;
        if (!firstRequest_ && buffer_.size() == 0) {
            // Kept-alive connection: wait for the first byte of the next request under the idle limit.
            stream_.expires_after(server_->config->idleTimeout);
            stream_.async_read_some(buffer_.prepare(8192), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                self->buffer_.commit(n);
                if (ec) return self->close();
                self->readHeader();
            });
            return;
        }
        readHeader();
    }

    void readHeader() {
        if (closed_) return;
        firstRequest_ = false;
        idle_ = buffer_.size() == 0;  // a new connection that sent nothing yet counts as idle
        auto now = Clock::now();
        requestDeadline_ = now + server_->config->readTimeout;
        stream_.expires_at(std::min(now + server_->config->readHeaderTimeout, requestDeadline_));
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(server_->config->maxHeaderBytes));
        parser_->body_limit(server_->config->maxBodyBytes);
        bhttp::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->idle_ = false;
            if (ec) return self->failRead(ec);
            self->readBody();
        });
    }

    void readBody() {
        if (parser_->is_done()) return dispatch();
        if (parser_->get()[bhttp::field::expect] == "100-continue" && parser_->get().version() >= 11) {
            static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            stream_.expires_at(requestDeadline_);
            asio::async_write(stream_, asio::buffer(kContinue), [self = shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec) return self->close();
                self->readBodyNow();
            });
            return;
        }
        readBodyNow();
    }

    void readBodyNow() {
        stream_.expires_at(requestDeadline_);
        bhttp::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->failRead(ec);
            self->dispatch();
        });
    }

    void failRead(beast::error_code ec) {
        if (ec == bhttp::error::header_limit) return answerAndClose(431, "431 Request Header Fields Too Large");
        if (ec == bhttp::error::body_limit) return answerAndClose(413, "413 Request Entity Too Large");
        if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
            ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
            ec == bhttp::error::partial_message || ec.category() != beast::error_code(bhttp::error::end_of_stream).category())
            return close();
        answerAndClose(400, "400 Bad Request");
    }

    // The server's own answer to a request that never reaches a handler.
    void answerAndClose(int code, std::string_view text) {
        auto msg = std::make_shared<std::string>("HTTP/1.1 " + std::to_string(code) + " " +
                                                 std::string(statusText(code)) +
                                                 "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
        msg->append(text);
        stream_.expires_after(std::chrono::seconds(5));
        asio::async_write(stream_, asio::buffer(*msg), [self = shared_from_this(), msg](beast::error_code, std::size_t) {
            self->close();
        });
    }

    void dispatch();
    void watchPeer();
    void responseDone(bool keepAlive);
    void readAfterResponse();

    std::shared_ptr<Server::Impl> server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    std::string remoteAddr_;
    Clock::time_point requestDeadline_{};
    std::optional<base::Context> ctx_;
    bool firstRequest_ = true;
    bool idle_ = false;
    bool closed_ = false;
    bool watching_ = false;       // the background read for a vanished peer is pending
    bool responding_ = false;     // a handler is running
    bool writeDeadlineCleared_ = false;
    bool peerGone_ = false;
    bool reuse_ = false;
    Clock::time_point writeDeadline_{};
};

// The writer a handler receives. Used only from the handler's worker thread.
class ConnWriter : public ResponseWriter, public Flusher, public WriteDeadlineController {
public:
    ConnWriter(std::shared_ptr<Connection> conn, const Request& r, bool keepAlive)
        : conn_(std::move(conn)), isHead_(r.method == "HEAD"), http11_(r.protoMinor >= 1), keepAlive_(keepAlive) {}

    HeaderMap& Header() override { return header_; }

    void WriteHeader(int code) override {
        if (wroteHeader_) return;
        if (code < 100 || code > 999) code = 500;
        wroteHeader_ = true;
        status_ = code;
        sent_ = header_;
        if (auto cl = sent_.get("Content-Length"); !cl.empty()) {
            std::int64_t n = -1;
            auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
            if (ec == std::errc() && p == cl.data() + cl.size() && n >= 0) declared_ = n;
            else sent_.del("Content-Length");
        }
    }

    base::Result<size_t> Write(std::string_view bytes) override {
        if (failed_) return base::fail(*failed_);
        if (!wroteHeader_) {
            if (!header_.has("Content-Type") && !bytes.empty() && bodyAllowedForStatus(200))
                header_.set("Content-Type", detectContentType(bytes.substr(0, 512)));
            WriteHeader(200);
        }
        if (!bodyAllowedForStatus(status_)) return base::fail("http: request method or response status code does not allow body");
        if (declared_ >= 0 && written_ + static_cast<std::int64_t>(bytes.size()) > declared_)
            return base::fail("http: wrote more than the declared Content-Length");
        written_ += static_cast<std::int64_t>(bytes.size());
        if (isHead_ || bytes.empty()) return bytes.size();
        if (pending_.size() + bytes.size() <= kBufferBeforeCommit) {
            pending_.append(bytes);
            return bytes.size();
        }
        if (auto st = send(bytes, false); !st) return std::unexpected(st.error());
        return bytes.size();
    }

    base::Status Flush() override {
        if (failed_) return base::fail(*failed_);
        if (!wroteHeader_) WriteHeader(200);
        return send({}, false);
    }

    base::Status ClearWriteDeadline() override {
        conn_->clearWriteDeadline();
        return {};
    }

    // After the handler returned: sends what is left. False when the connection cannot be reused.
    bool finish() {
        if (!wroteHeader_) WriteHeader(200);
        if (failed_) return false;
        if (!headerSent_ && declared_ < 0 && bodyAllowedForStatus(status_) &&
            !(isHead_ && written_ == 0)) {
            declared_ = written_;
            sent_.set("Content-Length", std::to_string(written_));
        }
        if (!send({}, true)) return false;
        if (declared_ >= 0 && written_ < declared_ && !isHead_ && bodyAllowedForStatus(status_)) return false;
        return keepAlive_ && !closeDelimited_;
    }

private:
    // Sends the header (first time), the held-back bytes and `bytes` in one gather write.
    base::Status send(std::string_view bytes, bool last) {
        std::vector<asio::const_buffer> out;
        std::string head;
        if (!headerSent_) {
            head = serializeHeader();
            out.emplace_back(asio::buffer(head));
            headerSent_ = true;
        }
        std::string chunkHead;
        std::size_t bodySize = pending_.size() + bytes.size();
        if (chunked_ && bodySize > 0) {
            char hex[20];
            auto [p, ec] = std::to_chars(hex, hex + sizeof hex, bodySize, 16);
            chunkHead.assign(hex, p);
            chunkHead += "\r\n";
            out.emplace_back(asio::buffer(chunkHead));
        }
        if (!pending_.empty()) out.emplace_back(asio::buffer(pending_));
        if (!bytes.empty()) out.emplace_back(asio::buffer(bytes.data(), bytes.size()));
        static const std::string kCrlf = "\r\n", kLastChunk = "0\r\n\r\n", kCrlfLast = "\r\n0\r\n\r\n";
        if (chunked_ && bodySize > 0) out.emplace_back(asio::buffer(last ? kCrlfLast : kCrlf));
        else if (chunked_ && last) out.emplace_back(asio::buffer(kLastChunk));
        if (out.empty()) return {};
        auto ec = conn_->sendSync(out);
        pending_.clear();
        if (ec) {
            failed_ = ec == beast::error::timeout ? "i/o timeout" : ec.message();
            return base::fail(*failed_);
        }
        return {};
    }

    std::string serializeHeader() {
        bool bodyless = !bodyAllowedForStatus(status_);
        if (!bodyless && declared_ < 0 && !isHead_) {
            if (http11_) chunked_ = true;
            else closeDelimited_ = true;
        }
        if (bodyless) sent_.del("Transfer-Encoding");
        if (!sent_.has("Date")) sent_.set("Date", currentDate());
        if (chunked_) sent_.set("Transfer-Encoding", "chunked");
        if (conn_->serverShuttingDown()) keepAlive_ = false;
        bool closing = !keepAlive_ || closeDelimited_;
        if (closing) sent_.set("Connection", "close");
        std::string h;
        h.reserve(256);
        h += http11_ ? "HTTP/1.1 " : "HTTP/1.0 ";
        h += std::to_string(status_);
        h += ' ';
        std::string_view reason = statusText(status_);
        h += reason.empty() ? std::string_view("status code ") : reason;
        if (reason.empty()) h += std::to_string(status_);
        h += "\r\n";
        for (const auto& [k, v] : sent_.fields()) {
            // Field values must not break the framing.
            if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
            h += k;
            h += ": ";
            h += v;
            h += "\r\n";
        }
        if (!http11_ && keepAlive_ && !closing) h += "Connection: keep-alive\r\n";
        h += "\r\n";
        return h;
    }

    std::shared_ptr<Connection> conn_;
    HeaderMap header_;
    HeaderMap sent_;
    std::string pending_;
    std::optional<std::string> failed_;
    std::int64_t declared_ = -1;
    std::int64_t written_ = 0;
    int status_ = 200;
    bool wroteHeader_ = false;
    bool headerSent_ = false;
    bool chunked_ = false;
    bool closeDelimited_ = false;
    bool isHead_;
    bool http11_;
    bool keepAlive_;
};

void Connection::dispatch() {
    auto& msg = parser_->get();
    auto req = std::make_shared<Request>();
    std::string_view target(msg.target().data(), msg.target().size());
    auto built = newRequest(std::string_view(msg.method_string().data(), msg.method_string().size()), target);
    if (!built) return answerAndClose(400, "400 Bad Request");
    *req = std::move(*built);
    req->protoMinor = msg.version() % 10;
    for (const auto& f : msg) {
        req->header.add(std::string_view(f.name_string().data(), f.name_string().size()),
                        std::string_view(f.value().data(), f.value().size()));
    }
    auto hosts = req->header.values("Host");
    if (hosts.size() > 1) return answerAndClose(400, "400 Bad Request: too many Host headers");
    if (req->host.empty()) {
        if (hosts.empty() && req->protoMinor >= 1) return answerAndClose(400, "400 Bad Request: missing required Host header");
        if (!hosts.empty()) req->host = std::string(hosts.front());
    }
    if (req->host.find_first_of(" \t\r\n\"<>\\^`{|}") != std::string::npos)
        return answerAndClose(400, "400 Bad Request: malformed Host header");
    req->remoteAddr = remoteAddr_;
    req->body = std::move(msg.body());
    bool keepAlive = msg.keep_alive() && !server_->shuttingDown.load();
    ctx_ = base::Context::background();
    req->ctx = *ctx_;
    parser_.reset();

    // Watch for the peer going away while the handler runs; the write deadline counts from here.
    responding_ = true;
    writeDeadlineCleared_ = false;
    stream_.expires_never();
    watchPeer();
    writeDeadline_ = Clock::now() + server_->config->writeTimeout;
    stream_.expires_at(writeDeadline_);

    auto handler = server_->config->handler;
    server_->workers.submit([self = shared_from_this(), req, keepAlive, handler] {
        ConnWriter w(self, *req, keepAlive);
        if (handler) handler->ServeHTTP(w, *req);
        bool reusable = w.finish();
        asio::post(self->stream_.get_executor(), [self, reusable] { self->responseDone(reusable); });
    });
}

void Connection::watchPeer() {
    if (buffer_.size() > 0 || closed_) return;  // the next request is already here: nothing to watch
    watching_ = true;
    stream_.async_read_some(buffer_.prepare(8192), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
        self->watching_ = false;
        self->buffer_.commit(n);
        if (ec && ec != asio::error::operation_aborted) {
            if (self->ctx_) self->ctx_->cancel();  // the peer closed or the connection broke
            self->peerGone_ = true;
        }
        if (!self->responding_) self->readAfterResponse();
    });
}

void Connection::responseDone(bool keepAlive) {
    responding_ = false;
    ctx_->cancel();  // the request is over: anything still bound to it ends
    reuse_ = keepAlive && !closed_ && !peerGone_;
    if (watching_) {
        boost::system::error_code ec;
        stream_.socket().cancel(ec);  // the watch completes, then readAfterResponse runs
        return;
    }
    readAfterResponse();
}

void Connection::readAfterResponse() {
    if (!reuse_ || peerGone_ || server_->shuttingDown.load()) return close();
    readRequest();
}

// ---- Server::Impl ----

Server::Impl::~Impl() { stopIo(); }

void Server::Impl::stopIo() {
    work.reset();
    ioc.stop();
    for (auto& t : ioThreads) {
        if (!t.joinable()) continue;
        if (t.get_id() == std::this_thread::get_id()) t.detach();
        else t.join();
    }
    ioThreads.clear();
}

void Server::Impl::startIo() {
    if (!ioThreads.empty()) return;
    work.emplace(ioc.get_executor());
    unsigned n = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u);
    for (unsigned i = 0; i < n; ++i) ioThreads.emplace_back([this] { ioc.run(); });
}

void Server::Impl::accept() {
    acceptor->async_accept(asio::make_strand(ioc), [self = shared_from_this()](boost::system::error_code ec, tcp::socket s) {
        if (ec) {
            std::lock_guard lock(self->m);
            if (self->closed || !self->acceptor->is_open()) return;
        } else {
            auto c = std::make_shared<Connection>(self, std::move(s));
            {
                std::lock_guard lock(self->m);
                if (self->closed) return;  // the socket closes with `s`'s new owner
                self->conns.insert(c);
            }
            c->start();
        }
        self->accept();
    });
}

void Server::Impl::closeListener() {
    asio::post(ioc, [self = shared_from_this()] {
        boost::system::error_code ec;
        if (self->acceptor) self->acceptor->close(ec);
    });
}

void Server::Impl::forget(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(m);
    conns.erase(c);
    changed.notify_all();
}

// ---- Listener ----

Listener::Listener(Listener&& o) noexcept : handle_(o.handle_), addr_(std::move(o.addr_)), port_(o.port_) {
    o.handle_ = -1;
}

Listener& Listener::operator=(Listener&& o) noexcept {
    if (this != &o) {
        this->~Listener();
        new (this) Listener(std::move(o));
    }
    return *this;
}

Listener::~Listener() {
    if (handle_ >= 0) {
        asio::io_context ioc;
        boost::system::error_code ec;
        tcp::acceptor a(ioc);
        a.assign(tcp::v6(), static_cast<tcp::acceptor::native_handle_type>(handle_), ec);
        a.close(ec);
    }
}

base::Result<Listener> listen(const std::string& addr) {
    auto hp = splitHostPort(addr);
    if (!hp) return base::fail("listen tcp: " + hp.error().text);
    int port = -1;
    {
        auto [p, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
        if (hp->port.empty() || ec != std::errc() || p != hp->port.data() + hp->port.size() || port < 0 || port > 65535)
            return base::fail("listen tcp: address " + hp->port + ": invalid port");
    }
    asio::io_context ioc;
    boost::system::error_code ec;
    tcp::endpoint ep;
    if (hp->host.empty()) {
        ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
    } else {
        auto ip = asio::ip::make_address(hp->host, ec);
        if (!ec) {
            ep = tcp::endpoint(ip, static_cast<unsigned short>(port));
        } else {
            tcp::resolver resolver(ioc);
            auto results = resolver.resolve(hp->host, hp->port, tcp::resolver::numeric_service, ec);
            if (ec || results.empty()) return base::fail("listen tcp: lookup " + hp->host + ": no such host");
            // Prefer IPv4, as the usual resolvers of "localhost" do.
            ep = results.begin()->endpoint();
            for (const auto& r : results)
                if (r.endpoint().address().is_v4()) {
                    ep = r.endpoint();
                    break;
                }
        }
    }
    std::string where = "listen tcp " + addr;
    tcp::acceptor a(ioc);
    a.open(ep.protocol(), ec);
    if (ec) return base::fail(asioError(where + ": socket", ec));
    if (ep.address().is_v6() && ep.address().is_unspecified()) a.set_option(asio::ip::v6_only(false), ec);
#ifndef _WIN32
    a.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    a.bind(ep, ec);
    if (ec) return base::fail(asioError(where + ": bind", ec));
    a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::fail(asioError(where + ": listen", ec));
    Listener l;
    auto local = a.local_endpoint(ec);
    l.port_ = local.port();
    l.addr_ = formatEndpoint(local);
    l.handle_ = static_cast<long long>(a.release(ec));
    if (ec) return base::fail(asioError(where, ec));
    return l;
}

bool isServerClosed(const base::Error& err) { return err.text == kServerClosed; }

// ---- Server ----

Server::Server(ServerConfig config) : config_(std::move(config)), impl_(std::make_shared<Impl>()) {
    impl_->config = &config_;
}

Server::~Server() {
    Close();
    impl_->stopIo();
    std::lock_guard lock(impl_->m);
    impl_->conns.clear();
}

base::Status Server::ListenAndServe() {
    {
        std::lock_guard lock(impl_->m);
        if (impl_->closed) return base::fail(std::string(kServerClosed));
    }
    auto l = listen(config_.addr);
    if (!l) return std::unexpected(l.error());
    return Serve(std::move(*l));
}

base::Status Server::Serve(Listener listener) {
    {
        std::lock_guard lock(impl_->m);
        if (impl_->closed) return base::fail(std::string(kServerClosed));
        boost::system::error_code ec;
        auto a = std::make_unique<tcp::acceptor>(impl_->ioc);
        // The protocol only tells Asio the address family; take it from the bound address.
        bool v6 = !listener.addr_.empty() && listener.addr_.front() == '[';
        a->assign(v6 ? tcp::v6() : tcp::v4(), static_cast<tcp::acceptor::native_handle_type>(listener.handle_), ec);
        if (ec) return base::fail(asioError("accept", ec));
        listener.handle_ = -1;
        impl_->acceptor = std::move(a);
        impl_->startIo();
        impl_->accept();
    }
    std::unique_lock lock(impl_->m);
    impl_->changed.wait(lock, [&] { return impl_->closed; });
    return base::fail(std::string(kServerClosed));
}

base::Status Server::Shutdown(std::chrono::milliseconds limit) {
    std::vector<std::shared_ptr<Connection>> conns;
    {
        std::lock_guard lock(impl_->m);
        impl_->closed = true;
        impl_->shuttingDown = true;
        conns.assign(impl_->conns.begin(), impl_->conns.end());
        impl_->changed.notify_all();
    }
    impl_->closeListener();
    for (auto& c : conns) c->closeIfIdle();
    std::unique_lock lock(impl_->m);
    if (!impl_->changed.wait_for(lock, limit, [&] { return impl_->conns.empty(); }))
        return base::fail("context deadline exceeded");
    return {};
}

void Server::Close() {
    std::vector<std::shared_ptr<Connection>> conns;
    {
        std::lock_guard lock(impl_->m);
        impl_->closed = true;
        impl_->shuttingDown = true;
        conns.assign(impl_->conns.begin(), impl_->conns.end());
        impl_->changed.notify_all();
    }
    if (impl_->ioThreads.empty()) return;
    impl_->closeListener();
    for (auto& c : conns) c->closeNow();
}

}  // namespace http
