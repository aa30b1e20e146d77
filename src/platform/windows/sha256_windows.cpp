// SHA-256 with the system's CNG provider.
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

#include "platform/platform.h"

namespace platform {

// Owns the hash handle. A null handle means creation failed, and update and hexDigest test for it
// before each system call.
struct Sha256::Impl {
    BCRYPT_HASH_HANDLE hash = nullptr;
    ~Impl() {
        if (hash) ::BCryptDestroyHash(hash);
    }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
    // The provider is opened once per process and shared: its handle is safe for every thread.
    static BCRYPT_ALG_HANDLE alg = [] {
        BCRYPT_ALG_HANDLE a = nullptr;
        return ::BCryptOpenAlgorithmProvider(&a, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0 ? a : nullptr;
    }();
    // Length 0 with a null object buffer lets CNG allocate the hash object's memory itself;
    // BCryptDestroyHash frees it.
    if (alg) ::BCryptCreateHash(alg, &impl_->hash, nullptr, 0, nullptr, 0, 0);
}
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
    while (!bytes.empty() && impl_->hash) {
        // The system call takes a 32-bit length, so long input goes in pieces of at most 1 GiB:
        // 2.5 GiB takes three rounds.
        const ULONG n = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
        ::BCryptHashData(impl_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), n, 0);
        bytes.remove_prefix(n);
    }
}

std::string Sha256::hexDigest() {
    unsigned char md[32] = {};
    // Finishing ends the hash object, so call hexDigest once, after the last update.
    if (impl_->hash) ::BCryptFinishHash(impl_->hash, md, sizeof md, 0);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : md) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

}  // namespace platform
