/*
 * Feeds platform::Sha256 through update and compares hexDigest with published digests, so a fault
 * in carrying bytes over from one update to the next shows as a mismatch.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

// The FIPS 180-2 examples, each fed whole and in pieces of every size up to 7 bytes.
TEST(Sha256, KnownDigestsWholeAndInPieces) {
    struct Example {
        std::string input;
        const char* digest;
    };
    const std::vector<Example> examples = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& e : examples) {
        platform::Sha256 whole;
        whole.update(e.input);
        EXPECT_EQ(whole.hexDigest(), e.digest) << e.input.substr(0, 20);
        // With pieces of 5 the 56-byte example takes eleven updates of 5 bytes and a last one of
        // 1, since substr stops at the end. The empty input gets no update at all, so hexDigest
        // must also work on a fresh object.
        for (std::size_t piece = 1; piece <= 7; ++piece) {
            platform::Sha256 split;
            for (std::size_t i = 0; i < e.input.size(); i += piece) split.update(std::string_view(e.input).substr(i, piece));
            EXPECT_EQ(split.hexDigest(), e.digest) << "pieces of " << piece;
        }
    }
}

}  // namespace
