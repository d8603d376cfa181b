/*
 * Creates the strings, small ints and empty tuple that the module shares through one global
 * struct. init_names has to succeed before the slots are used, since they start out null.
 */
#include "common/capi/names.hpp"

namespace skorvel {

Names names{};

namespace {

// The slot keeps the reference it is given. One that is already filled is left alone, so calling
// init_names again creates only what is missing. Interning lets names be matched by pointer, as
// bind_plain_or_fast does.
bool intern(PyObject*& slot, const char* text) {
    if (slot == nullptr) slot = PyUnicode_InternFromString(text);
    return slot != nullptr;
}

bool integer(PyObject*& slot, long value) {
    if (slot == nullptr) slot = PyLong_FromLong(value);
    return slot != nullptr;
}

}  // namespace

int init_names() {
    Names& n = names;
    // The chain stops at the first failure, leaving that call's exception set and the later slots
    // null.
    const bool ok =
        intern(n.lower, "lower") && intern(n.strip, "strip") && intern(n.encode, "encode") &&
        intern(n.split, "split") && intern(n.add, "add") && intern(n.title, "title") &&
        intern(n.debug, "debug") && intern(n.logging, "logging") &&
        intern(n.set_state, "_set_state") && intern(n.bf_to_bytes, "_bf_to_bytes") &&
        intern(n.key_bf_bytes, "bf_bytes") && intern(n.key_size, "size") &&
        intern(n.key_error_rate, "error_rate") &&
        intern(n.key_window, "max_word_amount_per_entity") &&
        intern(n.key_use_in_memory_set, "use_in_memory_set") &&
        intern(n.key_in_memory_set, "in_memory_set") && intern(n.utf8_lower, "utf-8") &&
        intern(n.utf8_upper, "UTF-8") && intern(n.progress_format, "Processed %d items") &&
        intern(n.set_state_context, "skorvel.SkorvelBloomFilter._set_state") &&
        intern(n.generator_name, "add_from_coroutine") &&
        intern(n.generator_qualname, "SkorvelBloomFilter.add_from_coroutine") &&
        integer(n.int_0, 0) && integer(n.int_1000, 1000);
    if (!ok) return -1;
    if (n.empty_tuple == nullptr) n.empty_tuple = PyTuple_New(0);
    return n.empty_tuple != nullptr ? 0 : -1;
}

}  // namespace skorvel
