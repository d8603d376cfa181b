/*
 * Asks the interpreter how each of the 256 one-byte code points lower-cases and whether it is
 * whitespace, and marks the tables usable only once every answer has passed the checks.
 */
#include "common/text/text.hpp"

#include "common/capi/pyref.hpp"

namespace skorvel {
namespace text {

Latin1Tables latin1{};

int init_latin1() {
    latin1.usable = false;
    for (int c = 0; c < 256; ++c) {
        const auto u = static_cast<unsigned char>(c);
        latin1.space[c] = Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(c)) != 0;
        latin1.lower[c] = u;
    }
    for (int c = 0; c < 256; ++c) {
        const auto u = static_cast<unsigned char>(c);
        PyRef ch = PyRef::steal(PyUnicode_FromOrdinal(c));
        if (!ch) return -1;
        PyRef low = PyRef::steal(PyObject_CallMethod(ch.get(), "lower", nullptr));
        if (!low) return -1;
        if (!PyUnicode_Check(low.get()) || text::ready(low.get()) < 0 ||
            PyUnicode_GET_LENGTH(low.get()) != 1) {
            return 0;
        }
        const Py_UCS4 l = PyUnicode_READ_CHAR(low.get(), 0);
        // Returning 0 here is no failure: `usable` stays false, so normalise calls the host's own
        // methods instead. U+00C0 lowers to U+00E0, which fits a byte.
        if (l > 0xFF) return 0;
        const auto lb = static_cast<unsigned char>(l);
        if (is_delimiter(lb) != is_delimiter(u)) return 0;
        if ((Py_UNICODE_ISSPACE(l) != 0) != latin1.space[c]) return 0;
        latin1.lower[c] = lb;
    }
    latin1.usable = true;
    return 0;
}

}  // namespace text
}  // namespace skorvel
