// Test fixture: a real HTTPS distribution server (tests/support/https_server.py) on 127.0.0.1 with a
// certificate made for the run. Files and per-path behaviour (routes.json) live in a fresh folder.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

class HttpsServer {
public:
    HttpsServer() {
        namespace fs = std::filesystem;
        char tmpl[] = "/tmp/https-server-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        root_ = tmpl;
        cert_ = root_ + "/cert.pem";
        std::string key = root_ + "/key.pem";
        std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
                           " -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
                           key + " -out " + cert_ + " 2>/dev/null";
        if (std::system(make.c_str()) != 0) throw std::runtime_error("openssl req failed");
        std::string script = (fs::path(__FILE__).parent_path() / "https_server.py").string();

        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<std::string> args = {"python3", script, "--root", root_, "--cert", cert_, "--key", key};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (rc != 0) throw std::runtime_error("spawn python3");
        FILE* f = fdopen(out[0], "r");
        char line[64] = {};
        if (!fgets(line, sizeof line, f) || std::sscanf(line, "PORT %d", &port_) != 1)
            throw std::runtime_error("https server did not start");
        fclose(f);
    }
    ~HttpsServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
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

private:
    std::string root_;
    std::string cert_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace testsupport
