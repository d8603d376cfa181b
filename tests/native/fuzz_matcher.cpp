// libFuzzer target: the matcher against the brute-force reference, on keys
// and a text from the input: the first byte chooses the exact set, positions
// and the path (bits 0 to 2); then keys, each ended by a 0x01 byte, up to a
// 0x00 byte; the rest is the text (lowered UTF-8, or one-byte code points
// lowered on the way).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/native/support/core.hpp"

using namespace native_tests;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool tables = (use_host_latin1_tables(), true);
    (void)tables;
    if (size == 0) return 0;
    const bool exact = (data[0] & 1) != 0;
    const bool positions = (data[0] & 2) != 0;
    const Path path = (data[0] & 4) != 0 ? Path::latin1 : Path::utf8;
    std::vector<std::string> keys;
    std::string key;
    std::size_t i = 1;
    for (; i < size && data[i] != 0; ++i) {
        if (data[i] == 1) {
            keys.push_back(key);
            key.clear();
        } else {
            key += static_cast<char>(data[i]);
        }
    }
    if (keys.size() > 200) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + (i < size ? i + 1 : size),
                           reinterpret_cast<const char*>(data) + size);
    const Built b = build(keys, exact);
    if (!b.arrays) return 0;
    // The scratch is kept from one input to the next, as a thread keeps it.
    static skorvel::scanner::ThreadScratch scratch;
    static std::uint64_t call = 0;
    const std::vector<Hit> got = match(b, text, positions, scratch, ++call, path);
    const std::string lowered = path == Path::latin1 ? lowered_latin1(text) : text;
    if (!allowed(b, got, reference(b.keys, b.window, lowered, positions))) {
        std::fprintf(stderr, "fuzz_matcher: the matcher and the reference disagree\n");
        std::abort();
    }
    return 0;
}
