// Benchmark probe for bench/install.sh: runs one install of a published release from a distribution
// server, or opens a stored package, and prints the wall time in seconds.
//
//   install_probe install BASE_URL CA_FILE STORE VERSION SIZE UNPACKED SHA256
//   install_probe open PACKAGE
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "docupdate/reader.h"
#include "zip/zip.h"

int main(int argc, char** argv) {
    using Clock = std::chrono::steady_clock;
    std::string mode = argc > 1 ? argv[1] : "";
    auto start = Clock::now();
    if (mode == "install" && argc == 9) {
        docupdate::reader r;
        r.base = argv[2];
        r.client = http::Client(http::ClientConfig{std::chrono::milliseconds(600'000), argv[3]});
        r.root = argv[4];
        docupdate::release rel{1, argv[5], std::atoll(argv[6]), std::atoll(argv[7]), argv[8]};
        auto st = r.install(base::Context::background(), nullptr, rel);
        if (!st) {
            std::fprintf(stderr, "install: %s\n", st.error().text.c_str());
            return 1;
        }
    } else if (mode == "open" && argc == 3) {
        auto pkg = docupdate::openSite(argv[2]);
        if (!pkg) {
            std::fprintf(stderr, "open: %s\n", pkg.error().text.c_str());
            return 1;
        }
        std::fprintf(stderr, "entries: %zu\n", (*pkg)->entries().size());
        (*pkg)->close();
    } else {
        std::fprintf(stderr, "usage: install_probe install BASE CA STORE VERSION SIZE UNPACKED SHA256 | open PACKAGE\n");
        return 2;
    }
    std::printf("%.3f\n", std::chrono::duration<double>(Clock::now() - start).count());
    return 0;
}
