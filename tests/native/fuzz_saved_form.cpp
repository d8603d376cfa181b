// libFuzzer target: any bytes as a saved form. Its first byte chooses how
// they are read: as they are (odd bytes), or with the check value made
// again for them (even bytes: past the check value, into the field checks).
// A refusal must say why; what loads must write back to the same bytes and
// scan as the reference does.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "scanner/gazetteer/hash64.hpp"
#include "tests/native/support/core.hpp"

using namespace native_tests;

namespace {

[[noreturn]] void fault(const char* what, const std::string& detail = std::string()) {
    std::fprintf(stderr, "fuzz_saved_form: %s %s\n", what, detail.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool tables = (use_host_latin1_tables(), true);
    (void)tables;
    if (size == 0) return 0;
    std::string form(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0 && form.size() >= 8) {
        const std::uint64_t h = skorvel::scanner::hash64(form.data(), form.size() - 8);
        std::memcpy(&form[form.size() - 8], &h, 8);
    }
    Built back;
    FormError e;
    if (!load(form, back, e)) {
        if (e.fault == FormFault::none) fault("refused without a fault");
        if (e.message.empty() && e.fault != FormFault::bloom_values && e.fault != FormFault::no_memory) {
            fault("refused without a message");
        }
        return 0;
    }
    if (saved(back) != form) fault("loaded but wrote back other bytes");
    // A text of its keys, then all its keys' words reversed.
    std::string text;
    for (const std::string& k : back.keys) text += k + " ";
    for (auto k = back.keys.rbegin(); k != back.keys.rend(); ++k) text += *k + "\t";
    static skorvel::scanner::ThreadScratch scratch;
    static std::uint64_t call = 0;
    for (const bool positions : {true, false}) {
        const std::vector<Hit> got = match(back, text, positions, scratch, ++call);
        if (!allowed(back, got, reference(back.keys, back.window, text, positions))) {
            fault("loaded form scans other than the reference");
        }
    }
    return 0;
}
