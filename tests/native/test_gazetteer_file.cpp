// The gazetteer file's native parts: the check value, the varints and their
// bounds, the writer's word count, and the mapped keys against the keys
// written (ids, bytes by id, blobs, misses beside every key).
#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "common/bloom/bloom_record.hpp"
#include "scanner/file/crc32.hpp"
#include "scanner/file/errors.hpp"
#include "scanner/file/file_view.hpp"
#include "scanner/file/mapped_keys.hpp"
#include "scanner/file/records.hpp"
#include "scanner/file/varint.hpp"
#include "scanner/file/writer.hpp"
#include "tests/native/support/check.hpp"
#include "tests/native/support/gazetteer_file.hpp"

namespace file = skorvel::scanner::file;
using namespace native_tests;

TEST(crc32_is_the_ieee_crc_in_one_piece_or_many) {
    const std::string s = "123456789";
    // The published check value of the IEEE CRC-32 for these nine digits, so a wrong polynomial or
    // bit order fails here.
    CHECK_EQ(file::crc32(0, s.data(), s.size()), 0xCBF43926u);
    CHECK_EQ(file::crc32(0, "", 0), 0u);
    std::string long_text;
    // The cast keeps the low byte of i * 7; as 7 is odd, the first 256 steps give every byte value
    // once.
    for (int i = 0; i < 1000; ++i) long_text += static_cast<char>(i * 7);
    const std::uint32_t whole = file::crc32(0, long_text.data(), long_text.size());
    // The CRC of the first part is passed as the start value for the rest and must end at the same
    // result as one pass. Cuts at 7, 8 and 9 leave the second part starting just before, on and
    // just after a multiple of eight bytes.
    for (const std::size_t cut : {1, 7, 8, 9, 500, 999}) {
        const std::uint32_t first = file::crc32(0, long_text.data(), cut);
        CHECK_EQ_AT(file::crc32(first, long_text.data() + cut, long_text.size() - cut), whole, std::to_string(cut));
    }
}

TEST(varints_round_trip_and_bad_ones_fail_within_bounds) {
    // 127 and 128 lie on either side of what 7 bits hold, 16383 and 16384 on either side of 14
    // bits; ~0 needs all 64.
    for (const std::uint64_t v : {0ULL, 1ULL, 127ULL, 128ULL, 16383ULL, 16384ULL, 0xFFFFFFFFULL, ~0ULL}) {
        std::string b;
        file::put_varint(b, v);
        const auto* p = reinterpret_cast<const unsigned char*>(b.data());
        file::Cursor c(p, p + b.size());
        CHECK_EQ_AT(c.varint(), v, std::to_string(v));
        CHECK(c.ok() && c.at_end());
        // Without its last byte no value may be read as whole. A one-byte value leaves an empty
        // range, which must fail too rather than read past the end.
        file::Cursor cut(p, p + b.size() - 1);  // one byte short
        cut.varint();
        CHECK_EQ_AT(cut.ok(), false, std::to_string(v));
    }
    for (const std::uint64_t shared : {0ULL, 14ULL, 15ULL, 16ULL, 300ULL}) {
        for (const std::uint64_t rest : {0ULL, 1ULL, 14ULL, 15ULL, 200ULL}) {
            std::string b;
            file::put_lengths(b, shared, rest);
            // One byte holds both lengths while they are under 15; a length of 15 or more adds a
            // varint of what exceeds 15. For 300/14 that is 1 + 2 + 0 = 3 bytes, as 285 needs two,
            // and for 15/200 it is 1 + 1 + 2 = 4. Below 15 the unsigned subtraction wraps, but the
            // zero factor drops that term.
            CHECK_EQ_AT(b.size(), std::size_t{1} + (shared >= 15) * (shared - 15 < 128 ? 1 : 2) +
                                      (rest >= 15) * (rest - 15 < 128 ? 1 : 2),
                        std::to_string(shared) + "/" + std::to_string(rest));
            const auto* p = reinterpret_cast<const unsigned char*>(b.data());
            std::uint64_t s = 0, r = 0;
            file::Cursor c(p, p + b.size());
            CHECK_EQ_AT(c.lengths(s, r) && c.at_end() && s == shared && r == rest, true,
                        std::to_string(shared) + "/" + std::to_string(rest));
            file::Cursor cut(p, p + b.size() - 1);
            CHECK_EQ_AT(cut.lengths(s, r), false, std::to_string(shared) + "/" + std::to_string(rest));
        }
    }
    // Ten groups of seven bits already cover 64 bits, so an eleventh byte must be refused even
    // though the range holds it.
    const unsigned char eleven[11] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
    file::Cursor too_long(eleven, eleven + 11);
    too_long.varint();
    CHECK(!too_long.ok());
    file::Cursor short_run(eleven, eleven + 3);
    // Asking for four bytes of three gives null and also marks the cursor as failed, so a caller
    // may test either.
    CHECK(short_run.take(4) == nullptr && !short_run.ok());
}

TEST(word_counts_are_those_of_python_split) {
    // Literals are split after some escapes because a hex escape takes every hex digit that
    // follows: "\x0be" would be the single byte 0xBE.
    const std::vector<std::pair<std::string, std::size_t>> rows = {
        {"", 0}, {" ", 0}, {"a", 1}, {" a  b ", 2}, {"a\tb\nc\rd\x0b" "e\x0c" "f\x1c" "g", 7},
        {"a\xc2\xa0" "b", 2},          // U+00A0
        {"a\xe2\x80\x8b" "b", 1},      // U+200B is no white space
        {"a\xe3\x80\x80" "b", 2},      // U+3000
        {"a\xc2\x85" "b", 2},          // U+0085
        {"s\xc3\xa3o paulo", 2},
    };
    for (const auto& r : rows) CHECK_EQ_AT(file::count_words(r.first), r.second, r.first);
}

namespace {

// Keys for the lookup test, sorted and distinct as file_of needs them. std::string compares bytes
// as unsigned, so "\xff" comes last, and "ab" comes before "ab\0", which comes before "ab\0c".
std::vector<std::string> table_keys() {
    // The explicit lengths keep the zero bytes, which a plain literal would end at; lookups must
    // go by length, not by a terminator.
    std::vector<std::string> keys = {"a", "ab", std::string("ab\0", 3), std::string("ab\0c", 4), "new", "new york",
                                     "new york city", "s\xc3\xa3o paulo", "york", "\xff"};
    // Runs of keys sharing their first eight bytes across block boundaries.
    for (int i = 0; i < 100; ++i) keys.push_back("internationally " + std::to_string(1000 + i));
    // These share only the six bytes of "place " and already differ within their first eight,
    // unlike the run above.
    for (int i = 0; i < 40; ++i) keys.push_back("place " + std::to_string(10 + i));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

}  // namespace

TEST(mapped_keys_find_every_key_written_and_nothing_beside_them) {
    const std::vector<std::string> keys = table_keys();
    // The same keys written with one thread and with three must give the same answers; the thread
    // count in the name keeps the two files apart.
    for (const std::size_t threads : {1, 3}) {
        const file::MappedKeys store(file::open_view(file_of(keys, "table" + std::to_string(threads), threads)));
        file::verify_body(store.view());
        CHECK_EQ(store.size(), keys.size());
        std::string bytes;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const std::string& k = keys[i];
            const file::MappedKeys::Located at = store.locate(k.data(), k.size());
            // Ids count from 1 in sorted order, which leaves 0 to mean that a key is absent.
            CHECK_EQ_AT(at.id, i + 1, k);
            CHECK_EQ_AT(std::string(at.blob), k + "!", k);
            CHECK_EQ_AT(store.key(i + 1, bytes) && bytes == k, true, k);
            // Beside the key, in the order: with a byte more, a byte less, the last byte changed.
            for (std::string miss : {k + std::string(1, '\0'), k + "~", k.substr(0, k.size() - 1),
                                     k.substr(0, k.size() - 1) + static_cast<char>(k.back() + 1)}) {
                // A changed key may itself be in the table: "place 10" with its last byte raised
                // is "place 11", and "ab" with a zero byte added is "ab\0". Such candidates are no
                // misses and are skipped.
                if (std::binary_search(keys.begin(), keys.end(), miss)) continue;
                CHECK_EQ_AT(store.find(miss.data(), miss.size()), 0u, miss);
            }
        }
        CHECK_EQ(store.find("", 0), 0u);
        // The ids just outside 1..size must be refused, 0 among them.
        CHECK(!store.key(0, bytes) && !store.key(keys.size() + 1, bytes));
        file::RecordWalk walk(store.view(), 0, static_cast<std::size_t>(store.view().header.block_count));
        std::vector<std::string> walked;
        while (walk.next() == file::RecordWalk::Step::record) walked.push_back(walk.key());
        // The walk over all blocks must give each key once and in order; one that stops early for
        // any reason leaves a shorter list and fails here.
        CHECK(walked == keys);
    }
}

TEST(the_writer_refuses_an_unsorted_run_naming_it) {
    const std::string run = scratch_folder() + "/unsorted.run";
    // run_bytes keeps the order given, so "b" really stands before "a" in the file.
    CHECK(write_bytes(run, run_bytes({{"b", ""}, {"a", ""}})));
    file::WriteRequest request;
    request.path = scratch_folder() + "/unsorted";
    request.inputs = {run};
    // Stays empty if write_file does not throw, so the last check also catches a writer that
    // accepts the run.
    std::string message;
    try {
        file::write_file(request);
    } catch (const file::FileError& e) {
        message = e.what();
        CHECK(e.kind == file::FileError::Kind::value);
    }
    CHECK(message.find(run) != std::string::npos && message.find("not sorted") != std::string::npos);
}

// Holds prefix_rate to three things: the rate asked for comes back unchanged where it fits, the
// result always fits, and a raised rate is near the smallest that would do.
TEST(the_prefix_filter_rate_is_raised_only_as_far_as_libbloom_needs) {
    using skorvel::BloomRecord;
    struct Row {
        int entries;
        double error;
        bool raised;
    };
    // A Bloom filter needs -ln(rate) / ln(2)^2 bits an entry, about 14.38 at 0.001. So 149000000
    // entries take about 2.14 billion bits and 151500000 about 2.18 billion, on either side of
    // 2^31, and the rows change from kept to raised between them.
    const std::vector<Row> rows = {
        {1000, 0.001, false}, {1000000, 0.001, false}, {100000000, 0.001, false}, {149000000, 0.001, false},
        {151500000, 0.001, true}, {400000000, 0.001, true}, {INT_MAX, 0.001, true}, {INT_MAX, 0.5, true},
        {200000000, 0.01, false}, {1000, 1e-300, false},
    };
    for (const Row& r : rows) {
        const std::string where = std::to_string(r.entries) + " at " + std::to_string(r.error);
        const double rate = file::prefix_rate(r.entries, r.error);
        // An exact comparison of doubles is meant: a rate that needs no raising must come back as
        // the very same value.
        CHECK_EQ_AT(rate != r.error, r.raised, where);
        CHECK_EQ_AT(BloomRecord::fit(r.entries, rate) == BloomRecord::Fit::ok, true, where);
        if (r.raised) {
            // Within a few percent of the smallest rate that fits.
            CHECK_EQ_AT(rate > r.error, true, where);
            // Five percent lower must no longer fit, which fails a rate raised further than
            // needed.
            CHECK_EQ_AT(BloomRecord::fit(r.entries, rate * 0.95) == BloomRecord::Fit::ok, false, where);
        }
    }
}
