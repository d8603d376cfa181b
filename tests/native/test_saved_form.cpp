// The saved form's bytes: written and read back, cut at every byte, every
// bit flipped, and fields changed with the check value made again.
#include <cstring>
#include <string>
#include <vector>

#include "scanner/gazetteer/hash64.hpp"
#include "tests/native/support/check.hpp"
#include "tests/native/support/core.hpp"

using namespace native_tests;

namespace {

// "new york" is also the start of "new york city", and "york" is a later word of both, so keys
// overlap; one key has bytes outside ASCII.
const std::vector<std::string> kKeys = {"new york", "york", "new york city", "s\xc3\xa3o paulo", "paris"};

// `form` with the check value made again for its (changed) body.
std::string resealed(std::string form) {
    // The last 8 bytes hold the check value and are not hashed themselves. `form` must have at
    // least 8 bytes, as the unsigned subtraction would wrap below that.
    const std::size_t body = form.size() - 8;
    const std::uint64_t h = skorvel::scanner::hash64(form.data(), body);
    std::memcpy(&form[body], &h, 8);
    return form;
}

// Callers name T because its width decides how many bytes change: a plain 0 would be an int and
// overwrite 4 bytes of the 8-byte window at 32. `form` is taken by value, so one saved form can
// serve many rows.
template <typename T>
std::string with_field(std::string form, std::size_t at, T v) {
    std::memcpy(&form[at], &v, sizeof v);
    return resealed(form);
}

FormError refusal(const std::string& form) {
    Built back;
    FormError e;
    // A form that loads by mistake gets this message, so the failing check shows that nothing was
    // refused.
    if (load(form, back, e)) e.message = "(loaded)";
    return e;
}

}  // namespace

TEST(forms_read_back_to_the_same_arrays_and_bytes) {
    for (const bool exact : {true, false}) {
        for (const double rate : {0.01, 0.5, 1.0}) {
            for (const auto& keys : {std::vector<std::string>{}, kKeys}) {
                const std::string where = std::string(exact ? "exact" : "bits only") + " rate " +
                                          std::to_string(rate) + " keys " + std::to_string(keys.size());
                const Built b = build(keys, exact, rate);
                const std::string form = saved(b);
                Built back;
                FormError e;
                CHECK_EQ_AT(load(form, back, e), true, where + ": " + e.message);
                // The checks below dereference `arrays`, which can be null after a failed load.
                if (!back.arrays) continue;
                // Equal bytes alone would not show a field that both saving and loading get wrong
                // in the same way, so the loaded values are also compared directly below.
                CHECK_EQ_AT(saved(back), form, where);
                CHECK_EQ_AT(back.window, b.window, where);
                CHECK_EQ_AT(std::string(bits_of(back.arrays->main)), std::string(bits_of(b.arrays->main)), where);
                CHECK_EQ_AT(std::string(bits_of(back.arrays->prefix)), std::string(bits_of(b.arrays->prefix)), where);
                CHECK_EQ_AT(back.arrays->keys.size(), b.arrays->keys.size(), where);
            }
        }
    }
}

TEST(every_cut_of_a_form_is_refused_as_truncated) {
    const std::string form = saved(build(kKeys, true));
    // The loop stops one byte short of the whole form, which would load.
    for (std::size_t n = 0; n < form.size(); ++n) {
        const FormError e = refusal(form.substr(0, n));
        // With fewer than 8 bytes the magic is not whole, so a cut at 7 is not a saved form at
        // all, while a cut at 8 is a truncated one.
        const FormFault want = n < 8 ? FormFault::not_saved : FormFault::truncated;
        CHECK_EQ_AT(static_cast<int>(e.fault), static_cast<int>(want), "cut at " + std::to_string(n));
        if (want == FormFault::truncated) {
            CHECK_EQ_AT(e.message, "truncated saved gazetteer: it ends after " + std::to_string(n) + " bytes",
                        "cut at " + std::to_string(n));
        }
    }
    // The opposite of a cut: one byte too many is refused too, even a zero byte.
    CHECK_EQ(refusal(form + '\0').message, std::string("corrupt saved gazetteer: bytes after the end"));
}

TEST(every_flipped_bit_is_refused) {
    for (const bool exact : {true, false}) {
        const std::string form = saved(build(kKeys, exact));
        for (std::size_t bit = 0; bit < 8 * form.size(); ++bit) {
            std::string bad = form;
            // Bit 77, for example, is in byte 9 (77 / 8) with mask 32 (1 << 5), inside the version
            // field.
            bad[bit / 8] = static_cast<char>(bad[bit / 8] ^ (1 << (bit % 8)));
            const FormError e = refusal(bad);
            // Which fault is reported depends on where the flip lands, so only a fault and some
            // message are required.
            CHECK_EQ_AT(e.fault != FormFault::none && !e.message.empty(), true,
                        "bit " + std::to_string(bit) + ": " + e.message);
        }
    }
}

// With a matching check value, a changed field has to be caught by the tests of the fields
// themselves.
TEST(changed_fields_are_refused_even_when_resealed) {
    const std::string exact = saved(build(kKeys, true));
    const std::string bits_only = saved(build(kKeys, false));
    // Not const, because the last row replaces its keys while its bit arrays still hold only
    // "lisbon".
    Built other = build({"lisbon"}, true);
    struct Row {
        const char* what;
        std::string form;
        FormFault fault;
        std::string message;  // empty: not checked
    };
    // The header: magic 0, version 8, flags 12, size 16, prefix size 20,
    // rate 24, window 32, lengths 40, 48, key count 56.
    const Row rows[] = {
        {"another magic", "SKVGAZT\r" + exact.substr(8), FormFault::not_saved, ""},
        {"version 2", with_field<std::uint32_t>(exact, 8, 2), FormFault::version,
         "saved gazetteer has format version 2; this build reads version 1 only"},
        {"an unknown flag", with_field<std::uint32_t>(exact, 12, 3), FormFault::corrupt,
         "corrupt saved gazetteer: unknown flags"},
        {"size below 1000", with_field<std::int32_t>(exact, 16, 999), FormFault::bloom_values, ""},
        {"prefix size below 1000", with_field<std::int32_t>(exact, 20, 0), FormFault::bloom_values, ""},
        {"rate 0", with_field<double>(exact, 24, 0.0), FormFault::bloom_values, ""},
        {"rate past 1", with_field<double>(exact, 24, 1.5), FormFault::bloom_values, ""},
        {"too many bits", with_field<std::int32_t>(exact, 16, 2000000000), FormFault::bloom_values, ""},
        {"another size", with_field<std::int32_t>(exact, 16, 2000), FormFault::corrupt,
         "corrupt saved gazetteer: main bit array does not match its size and rate"},
        {"another prefix size", with_field<std::int32_t>(exact, 20, 2000), FormFault::corrupt,
         "corrupt saved gazetteer: prefix bit array does not match its size and rate"},
        {"window 0", with_field<std::uint64_t>(exact, 32, 0), FormFault::corrupt,
         "corrupt saved gazetteer: window shorter than a key"},
        {"window 100", with_field<std::uint64_t>(exact, 32, 100), FormFault::corrupt,
         "corrupt saved gazetteer: window longer than every key"},
        {"keys without the exact flag", with_field<std::uint32_t>(exact, 12, 0), FormFault::corrupt,
         "corrupt saved gazetteer: keys without the exact set"},
        {"no window but bits", with_field<std::uint64_t>(bits_only, 32, 0), FormFault::corrupt,
         "corrupt saved gazetteer: no window but the bits of words"},
        {"a key twice", [&] {
             Built twice = build(kKeys, true);
             // Only the key list grows, to six entries with "new york" twice; the bit arrays still
             // match, so the repeat is the sole fault.
             twice.keys.push_back(kKeys[0]);
             return saved(twice);
         }(), FormFault::corrupt, "corrupt saved gazetteer: a key of the exact set twice"},
        {"a key not in the bits", [&] {
             // "lisbon" passes the bit arrays, so "nowhere" has to cause the refusal.
             other.keys = {"lisbon", "nowhere"};
             return saved(other);
         }(), FormFault::corrupt, "corrupt saved gazetteer: a key of the exact set is not in the bit arrays"},
    };
    for (const Row& r : rows) {
        const FormError e = refusal(r.form);
        CHECK_EQ_AT(static_cast<int>(e.fault), static_cast<int>(r.fault), std::string(r.what) + ": " + e.message);
        // Rows with an empty message fix the kind of fault but leave its wording free.
        if (!r.message.empty()) CHECK_EQ_AT(e.message, r.message, r.what);
    }
}
