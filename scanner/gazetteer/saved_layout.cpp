#include "scanner/gazetteer/saved_layout.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "scanner/gazetteer/hash64.hpp"
#include "scanner/gazetteer/word_prefixes.hpp"

namespace skorvel {
namespace scanner {

namespace {

constexpr char kMagic[8] = {'S', 'K', 'V', 'G', 'A', 'Z', 'T', '\n'};
constexpr std::uint32_t kVersion = 1;
constexpr std::uint32_t kExactFlag = 1;
constexpr std::size_t kHeader = 64;

// The check value of the bytes before it.
std::uint64_t check_value(const char* p, std::size_t n) noexcept { return hash64(p, n); }

template <typename T>
void put(std::string& out, T v) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    out.append(b, sizeof(T));
}

struct Reader {
    const char* p;
    std::size_t n;
    std::size_t pos;

    bool has(std::uint64_t k) const noexcept { return k <= n - pos; }
    template <typename T>
    T get() noexcept {
        T v;
        std::memcpy(&v, p + pos, sizeof(T));
        pos += sizeof(T);
        return v;
    }
};

bool fail(FormError& e, FormFault fault, std::string message = std::string()) {
    e.fault = fault;
    e.message = std::move(message);
    return false;
}

bool corrupt(FormError& e, const char* why) {
    return fail(e, FormFault::corrupt, std::string("corrupt saved gazetteer: ") + why);
}

bool truncated(FormError& e, std::size_t have) {
    char m[96];
    std::snprintf(m, sizeof m, "truncated saved gazetteer: it ends after %zu bytes", have);
    return fail(e, FormFault::truncated, m);
}

bool not_saved(FormError& e) {
    return fail(e, FormFault::not_saved, "not a saved gazetteer (no magic number)");
}

// The magic number and the version.
bool read_start(const char* p, std::size_t n, FormError& e) {
    if (n < 12) {
        if (n >= 8 && std::memcmp(p, kMagic, 8) == 0) return truncated(e, n);
        return not_saved(e);
    }
    if (std::memcmp(p, kMagic, 8) != 0) return not_saved(e);
    std::uint32_t version;
    std::memcpy(&version, p + 8, 4);
    if (version != kVersion) {
        char m[128];
        std::snprintf(m, sizeof m,
                      "saved gazetteer has format version %lu; this build reads version %lu only",
                      static_cast<unsigned long>(version), static_cast<unsigned long>(kVersion));
        return fail(e, FormFault::version, m);
    }
    return true;
}

// The header and the sections of p[0..n) into `form`, its check value checked.
bool read_form(const char* p, std::size_t n, SavedForm& form, FormError& e) {
    if (!read_start(p, n, e)) return false;
    Reader r{p, n, 12};
    if (!r.has(kHeader - 12)) return truncated(e, n);
    form.flags = r.get<std::uint32_t>();
    form.size = r.get<std::int32_t>();
    form.prefix_size = r.get<std::int32_t>();
    form.error_rate = r.get<double>();
    form.window = r.get<std::uint64_t>();
    const auto main_len = r.get<std::uint64_t>();
    const auto prefix_len = r.get<std::uint64_t>();
    const auto key_count = r.get<std::uint64_t>();
    if (!r.has(main_len)) return truncated(e, n);
    form.main_bits = p + r.pos;
    form.main_len = static_cast<std::size_t>(main_len);
    r.pos += main_len;
    if (!r.has(prefix_len)) return truncated(e, n);
    form.prefix_bits = p + r.pos;
    form.prefix_len = static_cast<std::size_t>(prefix_len);
    r.pos += prefix_len;
    for (std::uint64_t k = 0; k < key_count; ++k) {
        if (!r.has(8)) return truncated(e, n);
        const auto len = r.get<std::uint64_t>();
        if (!r.has(len)) return truncated(e, n);
        form.keys.emplace_back(r.pos, len);
        r.pos += len;
    }
    if (!r.has(8)) return truncated(e, n);
    const std::size_t body = r.pos;
    if (r.get<std::uint64_t>() != check_value(p, body)) return corrupt(e, "check value mismatch");
    if (r.pos != n) return corrupt(e, "bytes after the end");
    return true;
}

// How libbloom sizes a record of `entries` at `rate` (fit): its bytes and
// its hashes per key; bytes is -1 when it could not allocate.
struct Sizing {
    long long bytes = -1;
    int hashes = 0;
};

Sizing sizing_of(int entries, double rate) noexcept {
    BloomRecord probe{};
    std::memset(&probe.rec, 0, sizeof probe.rec);
    Sizing out;
    if (!probe.init_quiet(entries, rate)) return out;
    out.bytes = static_cast<long long>(probe.byte_count());
    out.hashes = probe.rec.hashes;
    probe.release();
    return out;
}

std::size_t bits_set(const char* bits, std::size_t n) noexcept {
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) count += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned char>(bits[i])));
    return count;
}

bool any_bit(const char* bits, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        if (bits[i] != 0) return true;
    }
    return false;
}

// Words of a key split at ASCII whitespace only: never more than the
// class's count (str.split() splits at those and more), so a lower bound
// of the window.
std::size_t ascii_words(const char* p, std::size_t n) noexcept {
    std::size_t words = 0;
    bool in_word = false;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = p[i];
        const bool space = c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
        if (!space && !in_word) ++words;
        in_word = !space;
    }
    return words;
}

// The window against the keys and bits: with the exact set every entity's key is
// there, so the window is at least the most words a key has and at most
// the most a key of its length can have (a byte per word and per space).
// Without it, at most the most any key can have; more than none means some
// key set bits, and none that no key but the empty one did (whose hashes
// set a few bits at most).
bool check_window(const char* p, const SavedForm& f, int hashes, FormError& e) {
    if (!f.exact()) {
        if (f.window > (kMaxKeyBytes + 1) / 2) return corrupt(e, "window longer than any key");
        if (f.window > 0 && f.main_len > 0 && !any_bit(f.main_bits, f.main_len)) {
            return corrupt(e, "a window but no bit set");
        }
        if (f.window == 0 && bits_set(f.main_bits, f.main_len) > static_cast<std::size_t>(hashes)) {
            return corrupt(e, "no window but the bits of words");
        }
        return true;
    }
    std::size_t fewest = 0;  // the window is at least this
    std::size_t most = 0;    // and at most this
    for (const auto& k : f.keys) {
        fewest = std::max(fewest, ascii_words(p + k.first, k.second));
        most = std::max(most, (k.second + 1) / 2);
    }
    if (f.window < fewest) return corrupt(e, "window shorter than a key");
    if (f.window > most) return corrupt(e, "window longer than every key");
    if (f.keys.empty() && (any_bit(f.main_bits, f.main_len) || any_bit(f.prefix_bits, f.prefix_len))) {
        return corrupt(e, "bits set but no key in the exact set");
    }
    return true;
}

// Every field against the others, before anything is made of them: a form
// whose check value was made again after a change must not load as a
// gazetteer that finds nothing.
bool cross_check(const char* p, const SavedForm& f, FormError& e) {
    if ((f.flags & ~kExactFlag) != 0) return corrupt(e, "unknown flags");
    if (BloomRecord::fit(f.size, f.error_rate) != BloomRecord::Fit::ok ||
        BloomRecord::fit(f.prefix_size, f.error_rate) != BloomRecord::Fit::ok) {
        return fail(e, FormFault::bloom_values);
    }
    const Sizing main = sizing_of(f.size, f.error_rate);
    if (main.bytes < 0) return fail(e, FormFault::no_memory);
    if (static_cast<std::size_t>(main.bytes) != f.main_len) {
        return corrupt(e, "main bit array does not match its size and rate");
    }
    const Sizing prefix = sizing_of(f.prefix_size, f.error_rate);
    if (prefix.bytes < 0) return fail(e, FormFault::no_memory);
    if (static_cast<std::size_t>(prefix.bytes) != f.prefix_len) {
        return corrupt(e, "prefix bit array does not match its size and rate");
    }
    if (!f.exact() && !f.keys.empty()) return corrupt(e, "keys without the exact set");
    for (const auto& k : f.keys) {
        if (k.second > kMaxKeyBytes) return corrupt(e, "a key longer than any entity's");
    }
    return check_window(p, f, main.hashes, e);
}

}  // namespace

bool SavedForm::exact() const noexcept { return (flags & kExactFlag) != 0; }

bool read_saved(const char* p, std::size_t n, SavedForm& form, FormError& error) {
    return read_form(p, n, form, error) && cross_check(p, form, error);
}

bool check_keys_in(const Arrays& a, const char* p, const SavedForm& f, FormError& e) {
    for (const auto& k : f.keys) {
        const char* key = p + k.first;
        if (!Arrays::passes(const_cast<BloomRecord&>(a.main), key, static_cast<int>(k.second))) {
            return corrupt(e, "a key of the exact set is not in the bit arrays");
        }
        // The scan tests every word prefix of a key before the key itself:
        // one missing from the prefix filter would hide the key's matches.
        bool all = true;
        for_each_prefix(std::string_view(key, k.second), [&](std::size_t len) {
            all = all && Arrays::passes(const_cast<BloomRecord&>(a.prefix), key, static_cast<int>(len));
        });
        if (!all) return corrupt(e, "a key of the exact set is not in the bit arrays");
    }
    return true;
}

FormError duplicate_key_error() {
    FormError e;
    corrupt(e, "a key of the exact set twice");
    return e;
}

void start_saved(std::string& out, const SavedHeader& h) {
    out.reserve(kHeader + h.main_bits.size() + h.prefix_bits.size() + 8);
    out.append(kMagic, 8);
    put<std::uint32_t>(out, kVersion);
    put<std::uint32_t>(out, h.exact ? kExactFlag : 0);
    put<std::int32_t>(out, h.size);
    put<std::int32_t>(out, h.prefix_size);
    put<double>(out, h.error_rate);
    put<std::uint64_t>(out, h.window);
    put<std::uint64_t>(out, h.main_bits.size());
    put<std::uint64_t>(out, h.prefix_bits.size());
    put<std::uint64_t>(out, 0);  // the key count, set by finish_saved
    out.append(h.main_bits.data(), h.main_bits.size());
    out.append(h.prefix_bits.data(), h.prefix_bits.size());
}

void append_saved_key(std::string& out, const char* p, std::size_t len) {
    put<std::uint64_t>(out, len);
    out.append(p, len);
}

void finish_saved(std::string& out, std::uint64_t keys) {
    std::memcpy(&out[kHeader - 8], &keys, 8);
    put<std::uint64_t>(out, check_value(out.data(), out.size()));
}

}  // namespace scanner
}  // namespace skorvel
