// Test fixture: a real HTTPS distribution server (tests/support/https_server.py) on 127.0.0.1 with a
// certificate made for the run. Files and per-path behaviour (routes.json) live in a fresh folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process.h"
#include "temp_folder.h"

namespace testsupport {

class HttpsServer {
public:
    HttpsServer() {
        namespace fs = std::filesystem;
        root_ = freshFolder("https-server");
        if (root_.empty()) throw std::runtime_error("no temporary folder");
        const fs::path root(root_);
        cert_ = (root / "cert.pem").string();
        const std::string key = (root / "key.pem").string();
        auto openssl = platform::Process::start({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                                                 "-subj", "/CN=127.0.0.1", "-addext",
                                                 "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", key, "-out",
                                                 cert_},
                                                /*discardErrors=*/true);
        if (!openssl || (*openssl)->wait() != 0) throw std::runtime_error("openssl req failed");
        const std::string script = (fs::path(__FILE__).parent_path() / "https_server.py").string();
        auto server = platform::Process::start({"python3", script, "--root", root_, "--cert", cert_, "--key", key});
        if (!server) throw std::runtime_error("python3: " + server.error().text);
        server_ = std::move(*server);
        auto line = server_->readLine();
        if (!line || line->rfind("PORT ", 0) != 0) throw std::runtime_error("https server did not start");
        port_ = std::stoi(line->substr(5));
    }
    ~HttpsServer() {
        server_.reset();  // stopped and waited for
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    int port() const { return port_; }
    const std::string& caFile() const { return cert_; }
    const std::string& folder() const { return root_; }
    std::string url(const std::string& path = "/") const {
        return "https://127.0.0.1:" + std::to_string(port_) + path;
    }

    void writeFile(const std::string& name, const std::string& bytes) const {
        std::ofstream(root_ + "/" + name, std::ios::binary | std::ios::trunc) << bytes;
    }
    // Per-path behaviour as JSON text, e.g. R"({"/latest.json": {"status": 302}})".
    void setRoutes(const std::string& json) const { writeFile("routes.json", json); }

    // The paths requested so far, in order.
    std::vector<std::string> requests() const {
        std::ifstream in(root_ + "/requests.log");
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }

    // One JSON object per answered request, in order: "path", "range", "ifRange", "status" and "sent"
    // (the body bytes written).
    std::vector<std::string> answers() const {
        std::ifstream in(root_ + "/requests.jsonl");
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }

private:
    std::string root_;
    std::string cert_;
    std::unique_ptr<platform::Process> server_;
    int port_ = 0;
};

}  // namespace testsupport
