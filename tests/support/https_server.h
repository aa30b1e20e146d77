// Test fixture: a real HTTPS distribution server (tests/support/https_server.py) on 127.0.0.1 with a
// certificate made for the run. Files and per-path behaviour (routes.json) live in a fresh folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/process.h"
#include "temp_folder.h"

#ifdef _WIN32
#include <windows.h>

#include <chrono>
#include <thread>

#include "platform/platform.h"
#endif

namespace testsupport {

#ifdef _WIN32
// Under Wine a started Linux program (python3, openssl) runs, but its output does not reach the pipe, and
// ending its process handle does not end it. There the server lives in a folder below Z:\tmp, which
// both sides name; it writes its port to a file and ends when the folder is removed.
bool underWine();
#endif

class HttpsServer {
public:
    HttpsServer() {
#ifdef _WIN32
        if (underWine()) {
            startUnderWine();
            return;
        }
#endif
        namespace fs = std::filesystem;
        root_ = freshFolder("https-server");
        if (root_.empty()) throw std::runtime_error("no temporary folder");
        const fs::path root(root_);
        cert_ = (root / "cert.pem").string();
        const std::string key = (root / "key.pem").string();
        auto openssl = support::Process::start({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                                                 "-subj", "/CN=127.0.0.1", "-addext",
                                                 "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", key, "-out",
                                                 cert_},
                                                /*discardErrors=*/true);
        if (!openssl || (*openssl)->wait() != 0) throw std::runtime_error("openssl req failed");
        const std::string script = (fs::path(__FILE__).parent_path() / "https_server.py").string();
        auto server = support::Process::start({"python3", script, "--root", root_, "--cert", cert_, "--key", key});
        if (!server) throw std::runtime_error("python3: " + server.error().text);
        server_ = std::move(*server);
        auto line = server_->readLine();
        if (!line || line->rfind("PORT ", 0) != 0) throw std::runtime_error("https server did not start");
        port_ = std::stoi(line->substr(5));
    }
    ~HttpsServer() {
#ifdef _WIN32
        // Under Wine the server ends when its folder goes, and only then can its process be waited for.
        if (underWine()) {
            std::error_code ec;
            std::filesystem::remove_all(root_, ec);
            // Should Wine leave the folder (its delete follows Windows' rules), the Linux side removes it.
            if (std::filesystem::exists(root_, ec) && !linuxRoot_.empty())
                if (auto rm = support::Process::start({"/bin/rm", "-rf", linuxRoot_})) (*rm)->wait();
        }
#endif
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
#ifdef _WIN32
        // Schannel under Wine refuses a certificate for an IP address, even with the address in it.
        if (underWine()) return "https://localhost:" + std::to_string(port_) + path;
#endif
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
#ifdef _WIN32
    void startUnderWine() {
        namespace fs = std::filesystem;
        const std::string name = "https-server-" + platform::randomDigits();
        const std::string linuxRoot = "/tmp/" + name;
        linuxRoot_ = linuxRoot;
        root_ = "Z:\\tmp\\" + name;
        if (!fs::create_directory(root_)) throw std::runtime_error("cannot make " + root_);
        cert_ = root_ + "\\cert.pem";
        // The Linux programs by their Linux paths, with Linux paths as arguments.
        const std::string script = (fs::path(__FILE__).parent_path() / "https_server.py").string();
        std::string linuxScript = script;
        if (linuxScript.size() > 2 && linuxScript[1] == ':') linuxScript = linuxScript.substr(2);
        for (char& c : linuxScript)
            if (c == '\\') c = '/';
        // Through sh, since its standard error is Wine's own and openssl's progress dots would land there.
        auto openssl = support::Process::start(
            {"/bin/sh", "-c",
             "exec openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -addext "
             "subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " + linuxRoot + "/key.pem -out " + linuxRoot +
                 "/cert.pem 2>/dev/null"});
        if (!openssl) throw std::runtime_error("openssl: " + openssl.error().text);
        waitForFile(root_ + "\\cert.pem");
        auto server = support::Process::start({"/usr/bin/python3", linuxScript, "--root", linuxRoot, "--cert",
                                                linuxRoot + "/cert.pem", "--key", linuxRoot + "/key.pem",
                                                "--port-file", linuxRoot + "/port"});
        if (!server) throw std::runtime_error("python3: " + server.error().text);
        waitForFile(root_ + "\\port");
        std::ifstream in(root_ + "\\port");
        std::string word;
        in >> word >> port_;
        if (word != "PORT" || port_ <= 0) throw std::runtime_error("https server did not start");
    }
    static void waitForFile(const std::string& path) {
        for (int i = 0; i < 200; ++i) {
            std::error_code ec;
            if (std::filesystem::file_size(path, ec) > 0 && !ec) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        throw std::runtime_error("no " + path);
    }
#endif
    std::string root_;
    std::string linuxRoot_;  // under Wine: the folder as the Linux side names it
    std::string cert_;
    std::unique_ptr<support::Process> server_;
    int port_ = 0;
};

#ifdef _WIN32
inline bool underWine() {
    static const bool wine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    return wine;
}
#endif

}  // namespace testsupport
