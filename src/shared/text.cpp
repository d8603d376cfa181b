/*
 * Builds the lookup tables for the 256 Latin-1 code points by asking the running interpreter how
 * it classifies and lowercases each one, so it needs a live interpreter and must finish before the
 * tables are relied on.
 */
#include "shared/text.hpp"

#include "shared/pyref.hpp"

namespace skorvel {
namespace text {

Latin1Tables latin1{};

int init_latin1() {
    // Stays false until the whole loop has run, so an early -1 never leaves the flag set over
    // half-filled tables.
    latin1.all_simple = false;
    for (int c = 0; c < 256; ++c) {
        const auto u = static_cast<unsigned char>(c);
        latin1.space[c] = Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(c)) != 0;
        latin1.lower[c] = u;
        latin1.simple[c] = false;
        PyRef ch = PyRef::steal(PyUnicode_FromOrdinal(c));
        if (!ch) return -1;
        PyRef low = PyRef::steal(PyObject_CallMethod(ch.get(), "lower", nullptr));
        if (!low) return -1;
        if (!PyUnicode_Check(low.get()) || text::ready(low.get()) < 0 ||
            PyUnicode_GET_LENGTH(low.get()) != 1) {
            continue;
        }
        const Py_UCS4 l = PyUnicode_READ_CHAR(low.get(), 0);
        if (l > 0xFF) continue;
        const auto lb = static_cast<unsigned char>(l);
        // Lowercasing must not change where words split; otherwise the byte keeps mapping to
        // itself, marked not simple.
        if (is_delimiter(lb) != is_delimiter(u)) continue;
        if ((Py_UNICODE_ISSPACE(l) != 0) != latin1.space[c]) continue;
        latin1.lower[c] = lb;
        latin1.simple[c] = true;
    }
    latin1.all_simple = true;
    for (const bool simple : latin1.simple) latin1.all_simple = latin1.all_simple && simple;
    return 0;
}

}  // namespace text
}  // namespace skorvel
