// The saved form's bytes, read, checked and written without the
// interpreter: saved_form.cpp turns a refusal into ValueError and the
// fields into a gazetteer.
//
// Little-endian, in this order:
//   magic "SKVGAZT\n" (8 bytes), format version (u32), flags (u32: bit 0, the
//   exact set is in use; no other bit is defined), size (i32), prefix size
//   (i32), error rate (f64), window (u64), main array length (u64), prefix
//   array length (u64), key count (u64); then the main filter's bit array,
//   the prefix filter's, and the exact set's keys, each as a u64 length and
//   its bytes; last a u64 check value of everything before it.
// The bit arrays are libbloom's, meaningful only to a libbloom that sizes
// and hashes as the one that wrote them (as the class's own pickles).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scanner/gazetteer/arrays.hpp"

namespace skorvel {
namespace scanner {

// The fields and sections of a saved form, pointing into its bytes.
struct SavedForm {
    std::uint32_t flags = 0;
    std::int32_t size = 0;
    std::int32_t prefix_size = 0;
    double error_rate = 0.0;
    std::uint64_t window = 0;
    const char* main_bits = nullptr;
    std::size_t main_len = 0;
    const char* prefix_bits = nullptr;
    std::size_t prefix_len = 0;
    std::vector<std::pair<std::size_t, std::size_t>> keys;  // offset, length

    bool exact() const noexcept;
};

// Why a form was refused.
enum class FormFault : std::uint8_t {
    none,
    not_saved,     // no magic number
    truncated,
    version,       // another format version
    corrupt,       // fields that disagree, a wrong check value
    bloom_values,  // a size or rate libbloom cannot take (BloomRecord::validate says why)
    no_memory,     // libbloom could not size a record
};

struct FormError {
    FormFault fault = FormFault::none;
    std::string message;  // the whole message, but for bloom_values and no_memory
};

// Reads p[0..n) into `form` and checks every field against the others
// (all but the keys' presence in the bit arrays and their being distinct,
// which need the filled arrays and set). False with `error` filled.
bool read_saved(const char* p, std::size_t n, SavedForm& form, FormError& error);

// Every key of the exact set in both of `arrays`' bit arrays (the prefix
// filter holds each whole key). False with `error` filled.
bool check_keys_in(const Arrays& arrays, const char* p, const SavedForm& form, FormError& error);

// The refusal of a key found twice.
FormError duplicate_key_error();

// The writer: the header, then append_saved_key() per key, then
// finish_saved() with the number of keys appended.
struct SavedHeader {
    bool exact;
    std::int32_t size;
    std::int32_t prefix_size;
    double error_rate;
    std::uint64_t window;
    std::string_view main_bits;
    std::string_view prefix_bits;
};
void start_saved(std::string& out, const SavedHeader& header);
void append_saved_key(std::string& out, const char* p, std::size_t len);
void finish_saved(std::string& out, std::uint64_t keys);

}  // namespace scanner
}  // namespace skorvel
