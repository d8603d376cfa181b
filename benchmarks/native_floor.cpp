// The native floor for find_all: the same split and the same Bloom tests on
// the same bytes, with no Python at all. Whatever find_all costs beyond this
// program's scan time is the price of the Python layer.
//
//   native_floor KEYS TEXT N SIZE RATE REPS [DUMP]
//
// KEYS: records of a little-endian uint32 length followed by that many key
// bytes. TEXT: the lower-cased UTF-8 text. N: the longest run of words.
// SIZE, RATE: bloom_init's arguments. REPS: how many timed scans. DUMP, if
// given, receives every distinct candidate that passed the Bloom test, one a
// line, so the caller can check it against find_all.
//
// Prints "name value" lines: libbloom, bloom_bytes, build_seconds,
// scan_seconds (one line per scan), candidates, hits.
#include <bloom.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

bool read_file(const char* path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

inline bool is_delimiter(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

struct ScanResult {
    std::size_t candidates = 0;
    std::size_t hits = 0;
};

// One find_all without the Python parts. The split copies the words into one
// buffer, each followed by a single space, so that the run of words i..j is
// a slice of it: growing a run costs nothing, and each test is one
// bloom_check. `dump` collects the hits when set.
ScanResult scan(struct bloom& bf, const std::string& text, long limit,
                std::set<std::string>* dump) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::string joined;
    joined.resize(n + 1);
    std::vector<std::size_t> starts;  // offset of each word; one past the end last
    starts.reserve(n / 4 + 2);
    char* out = &joined[0];
    std::size_t len = 0;
    std::size_t i = 0;
    while (i < n) {
        while (i < n && is_delimiter(p[i])) ++i;
        if (i == n) break;
        const std::size_t begin = i;
        while (i < n && !is_delimiter(p[i])) ++i;
        starts.push_back(len);
        std::memcpy(out + len, p + begin, i - begin);
        len += i - begin;
        out[len++] = ' ';
    }
    const std::size_t count = starts.size();
    starts.push_back(len);

    ScanResult r;
    const std::size_t width = limit > 0 ? static_cast<std::size_t>(limit) : 0;
    for (std::size_t w = 0; w < count; ++w) {
        const std::size_t begin = starts[w];
        for (std::size_t k = 0; k < width && w + k < count; ++k) {
            const std::size_t size = starts[w + k + 1] - 1 - begin;
            ++r.candidates;
            if (bloom_check(&bf, out + begin, static_cast<int>(size)) != 0) {
                ++r.hits;
                if (dump) dump->insert(std::string(out + begin, size));
            }
        }
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7 && argc != 8) {
        std::fprintf(stderr, "usage: %s KEYS TEXT N SIZE RATE REPS [DUMP]\n", argv[0]);
        return 2;
    }
    std::string keys_raw, text;
    if (!read_file(argv[1], keys_raw) || !read_file(argv[2], text)) {
        std::fprintf(stderr, "native_floor: cannot read the input files\n");
        return 1;
    }
    const long limit = std::strtol(argv[3], nullptr, 10);
    const int size = static_cast<int>(std::strtol(argv[4], nullptr, 10));
    const double rate = std::strtod(argv[5], nullptr);
    const int reps = static_cast<int>(std::strtol(argv[6], nullptr, 10));

    struct bloom bf {};
    const auto t0 = Clock::now();
    if (bloom_init(&bf, size < 1000 ? 1000 : size, rate) != 0) {
        std::fprintf(stderr, "native_floor: bloom_init refused the size or rate\n");
        return 1;
    }
    std::size_t pos = 0;
    while (pos + 4 <= keys_raw.size()) {
        const unsigned char* h = reinterpret_cast<const unsigned char*>(keys_raw.data() + pos);
        const std::uint32_t len = static_cast<std::uint32_t>(h[0]) |
                                  (static_cast<std::uint32_t>(h[1]) << 8) |
                                  (static_cast<std::uint32_t>(h[2]) << 16) |
                                  (static_cast<std::uint32_t>(h[3]) << 24);
        pos += 4;
        if (pos + len > keys_raw.size()) break;
        bloom_add(&bf, keys_raw.data() + pos, static_cast<int>(len));
        pos += len;
    }
    const auto t1 = Clock::now();

    std::printf("libbloom %s\n", bloom_version());
    std::printf("bloom_bytes %d\n", bf.bytes);
    std::printf("build_seconds %.9f\n", std::chrono::duration<double>(t1 - t0).count());
    ScanResult r;
    for (int i = 0; i < reps; ++i) {
        const auto s0 = Clock::now();
        r = scan(bf, text, limit, nullptr);
        const auto s1 = Clock::now();
        std::printf("scan_seconds %.9f\n", std::chrono::duration<double>(s1 - s0).count());
    }
    if (argc == 8) {
        std::set<std::string> hits;
        r = scan(bf, text, limit, &hits);
        std::FILE* out = std::fopen(argv[7], "wb");
        if (!out) {
            std::fprintf(stderr, "native_floor: cannot write %s\n", argv[7]);
            bloom_free(&bf);
            return 1;
        }
        for (const std::string& h : hits) {
            std::fwrite(h.data(), 1, h.size(), out);
            std::fputc('\n', out);
        }
        std::fclose(out);
    }
    std::printf("candidates %zu\n", r.candidates);
    std::printf("hits %zu\n", r.hits);
    bloom_free(&bf);
    return 0;
}
