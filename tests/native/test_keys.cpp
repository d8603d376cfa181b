// The keys' copy (KeySet) and the scanner's hash.
#include <string>
#include <vector>

#include "scanner/gazetteer/hash64.hpp"
#include "scanner/gazetteer/keys.hpp"
#include "tests/native/support/check.hpp"

using skorvel::scanner::KeySet;

namespace {

KeySet::Id put(KeySet& s, const std::string& k) {
    s.reserve_one(k.size());
    s.insert(k.data(), k.size());
    return s.find(k.data(), k.size());
}

}  // namespace

// Saved files carry this hash as their check value: it must never change.
TEST(hash64_values_are_those_saved_files_carry) {
    struct Row {
        std::string bytes;
        std::uint64_t hash;
    };
    const std::vector<Row> rows = {
        {"", 0xcbf29ce2dbb6c401ULL},
        {"a", 0xaf63dd49fd1f045bULL},
        {"new york", 0x106437de9f0fb295ULL},       // one whole block
        {"new york city", 0x20790f0d56f03a9fULL},       // a block and a tail
        {std::string(17, '\0'), 0x719d60390e71ed97ULL},
    };
    for (const Row& r : rows) {
        CHECK_EQ_AT(skorvel::scanner::hash64(r.bytes.data(), r.bytes.size()), r.hash, r.bytes);
    }
    // The length is part of the hash: zero bytes of other lengths differ.
    const std::string zeros(16, '\0');
    CHECK(skorvel::scanner::hash64(zeros.data(), 8) != skorvel::scanner::hash64(zeros.data(), 16));
}

TEST(keys_are_found_by_their_bytes_only) {
    KeySet s;
    CHECK_EQ(s.find("a", 1), KeySet::Id{0});  // an empty set
    const std::vector<std::string> keys = {"", "a", "ab", "a b", "new york", "new york city",
                                           std::string("a\0b", 3), "\xc3\xa9t\xc3\xa9"};
    std::vector<KeySet::Id> ids;
    for (const std::string& k : keys) ids.push_back(put(s, k));
    CHECK_EQ(s.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        CHECK_EQ_AT(ids[i] != 0, true, keys[i]);
        CHECK_EQ_AT(std::string(s.key(ids[i])), keys[i], keys[i]);
    }
    // Prefixes, extensions and near misses of the keys are not keys.
    for (const std::string& miss : std::vector<std::string>{"b", "a ", "new yor", "new york c", std::string("a\0c", 3), std::string("a\0", 2)}) {
        CHECK_EQ_AT(s.find(miss.data(), miss.size()), KeySet::Id{0}, miss);
    }
    // A key added again is the same key.
    CHECK_EQ(put(s, "ab"), ids[2]);
    CHECK_EQ(s.size(), keys.size());
}

TEST(ids_survive_growth_and_copies) {
    KeySet s;
    std::vector<std::string> keys;
    std::vector<KeySet::Id> ids;
    for (int i = 0; i < 5000; ++i) {  // past several doublings of the table
        keys.push_back("key " + std::to_string(i));
        ids.push_back(put(s, keys.back()));
    }
    const KeySet copy = s;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        CHECK_EQ_AT(s.find(keys[i].data(), keys[i].size()), ids[i], keys[i]);
        CHECK_EQ_AT(copy.find(keys[i].data(), keys[i].size()), ids[i], keys[i]);
        CHECK_EQ_AT(std::string(copy.key(ids[i])), keys[i], keys[i]);
    }
    CHECK_EQ(copy.size(), std::size_t{5000});
}

TEST(reserve_makes_room_for_that_many_inserts) {
    KeySet s;
    s.reserve(3000, 3000 * 8);
    for (int i = 0; i < 3000; ++i) {
        const std::string k = "k" + std::to_string(i);
        s.insert(k.data(), k.size());
    }
    CHECK_EQ(s.size(), std::size_t{3000});
    CHECK(s.find("k2999", 5) != 0);
    CHECK_EQ(s.find("k3000", 5), KeySet::Id{0});
}
