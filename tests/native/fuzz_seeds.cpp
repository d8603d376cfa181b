// Writes the fuzz targets' first inputs: fuzz_seeds DIR writes DIR/saved_form/
// (small valid saved forms, read as they are), DIR/matcher/ (keys and a
// text that holds them) and DIR/gazetteer_file/ (small gazetteer files, read
// as they are). The folders must exist.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "scanner/file/errors.hpp"
#include "tests/native/support/core.hpp"
#include "tests/native/support/gazetteer_file.hpp"

using namespace native_tests;

namespace {

// fclose runs even after a short write, and its result counts because buffered bytes may fail only
// when flushed.
bool write(const std::string& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace

// Returns 2 for wrong usage and 1 at the first failure, leaving the seeds already written in
// place.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
        return 2;
    }
    use_host_latin1_tables();
    const std::string dir = argv[1];
    const std::vector<std::vector<std::string>> lists = {
        {}, {"a"}, {"new york", "york", "new york city"}, {"a b c d", "b c", "\xc3\xa9t\xc3\xa9"}};
    // Four key lists, two exact settings and two rates number the forms from form0 to form15.
    int n = 0;
    for (const auto& keys : lists) {
        for (const bool exact : {true, false}) {
            for (const double rate : {0.5, 1.0}) {
                const Built b = build(keys, exact, rate);
                // The first byte 1: the form read as it is.
                if (!b.arrays || !write(dir + "/saved_form/form" + std::to_string(n++), "\x01" + saved(b))) {
                    return 1;
                }
            }
        }
    }
    // Lengths are passed because a plain literal would end at the 0x00 that closes the keys. The
    // literals are split where a following a or b would be read as part of the hex escape. First
    // byte 3 sets bits 0 and 1, the exact set and positions over UTF-8; 6 sets bits 1 and 2,
    // positions over one-byte text.
    const std::string texts[] = {
        std::string("\x03new york\x01york\x01new york city\x01\x00", 30) + "from new york city\tto york",
        std::string("\x01" "a b\x01" "b\x01\x00", 8) + "a b b a\r\nb",
        std::string("\x06\xc3\xa9t\xc3\xa9\x01\x00", 9) + "\xc9T\xc9 \xe9t\xe9",  // one-byte text
        std::string("\x02" "x\x01\x00", 4) + "x y x",
    };
    n = 0;
    for (const std::string& t : texts) {
        if (!write(dir + "/matcher/input" + std::to_string(n++), t)) return 1;
    }
    n = 0;
    for (const auto& keys : lists) {
        // The file target runs its final lookup checks only when keys strictly ascend, so "new
        // york city" has to move ahead of "york" here.
        std::vector<std::string> sorted(keys);
        std::sort(sorted.begin(), sorted.end());
        try {
            const std::string path = file_of(sorted, "seed" + std::to_string(n));
            std::FILE* f = std::fopen(path.c_str(), "rb");
            if (f == nullptr) return 1;
            // An odd first byte makes the target leave the header's check value alone.
            std::string bytes("\x01");
            char buffer[4096];
            for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, got);
            std::fclose(f);
            if (!write(dir + "/gazetteer_file/file" + std::to_string(n++), bytes)) return 1;
        } catch (const skorvel::scanner::file::FileError& e) {
            std::fprintf(stderr, "fuzz_seeds: %s\n", e.what());
            return 1;
        }
    }
    return 0;
}
