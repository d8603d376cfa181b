// The only place libbloom is called.
//
// libbloom prints to stdout and reports a hit when used on a record that is
// not ready, divides by zero when a record has no bits, leaves a dangling
// pointer after bloom_free and garbage sizes after a refused bloom_init.
// BloomRecord never lets any of that through: a record is either ready with
// a usable bit array, "saturated" (a rate so close to 1 that the array has no
// bits; every test answers yes without reaching libbloom), or empty (all zero).
#pragma once
#include <Python.h>
#include <bloom.h>
#include <climits>
#include <cstddef>

namespace skorvel {

// Standard layout and trivially constructible: it lives inside the filter
// object, whose allocator zero-fills it.
struct BloomRecord {
    struct bloom rec;

    bool ready() const noexcept { return rec.ready != 0; }
    bool saturated() const noexcept { return rec.bits <= 0; }
    const unsigned char* data() const noexcept { return ready() ? rec.bf : nullptr; }
    std::size_t byte_count() const noexcept {
        return ready() && rec.bytes > 0 ? static_cast<std::size_t>(rec.bytes) : 0;
    }
    unsigned char* mutable_data() noexcept { return ready() ? rec.bf : nullptr; }

    // Frees the bit array, if any, and leaves the record all zero.
    void release() noexcept;

    // Raises ValueError for values libbloom refuses or whose bit count
    // overflows its int; 0 when `init` can size a record for them.
    static int validate(int entries, double error);

    // validate()'s verdict without raising, for code that runs without the
    // interpreter.
    enum class Fit { ok, too_few, bad_rate, too_many_bits };
    static Fit fit(int entries, double error) noexcept;

    // init() for values fit() accepts, without raising: false (the record
    // empty) when libbloom could not allocate.
    bool init_quiet(int entries, double error) noexcept;

    // Releases the previous array, then sizes the record for `entries` at
    // `error`. Returns 0, or -1 with the exception of `validate` or
    // MemoryError set; the record is then empty.
    int init(int entries, double error);

    // Takes over `fresh`'s array (leaving `fresh` empty), then frees the one
    // held before. Runs no Python code, so a record swapped in this way is
    // never seen half-built.
    void replace_with(BloomRecord& fresh) noexcept;

    // 1 for a hit, 0 for a miss, -1 with an exception set when not ready.
    // Data longer than libbloom's int length can match no stored key.
    int check(const void* data, std::size_t len) {
        if (!ready()) return not_ready_error();
        if (saturated()) return 1;
        if (len > static_cast<std::size_t>(INT_MAX)) return 0;
        return bloom_check(&rec, data, static_cast<int>(len)) != 0 ? 1 : 0;
    }

    // check() for a caller that has made sure the record is ready and not
    // saturated and that `len` fits libbloom's int, and runs no Python code
    // between that and this call.
    bool usable() const noexcept { return ready() && !saturated(); }
    int check_usable(const void* data, int len) noexcept { return bloom_check(&rec, data, len) != 0; }

    // 0, or -1 with an exception set (not ready, or a key too long for libbloom).
    int add(const void* data, std::size_t len);

    static int not_ready_error();
};

// Keys of this many bytes or more cannot pass libbloom's signed length.
constexpr std::size_t kMaxKeyBytes = static_cast<std::size_t>(INT_MAX);

// Raises OverflowError for a key libbloom cannot take; 0 when it fits.
int check_key_length(std::size_t len);

}  // namespace skorvel
