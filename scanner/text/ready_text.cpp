#include "scanner/text/ready_text.hpp"

#include <utility>

#include "common/capi/names.hpp"

namespace skorvel {
namespace scanner {

namespace {

int not_a_str(PyObject* text, Py_ssize_t index) {
    if (index < 0) {
        PyErr_Format(PyExc_TypeError, "text must be str, not %.200s", Py_TYPE(text)->tp_name);
    } else {
        PyErr_Format(PyExc_TypeError, "texts[%zd] must be str, not %.200s", index,
                     Py_TYPE(text)->tp_name);
    }
    return -1;
}

// Lowered and encoded by the host. Blanked before it is lowered: a capital
// sigma's lower case depends on its neighbours, which blanking may change.
int lower_by_host(PyObject* s, ReadyText& ready, BlanksObject* blanks) {
    PyRef blanked = PyRef::borrow(s);
    if (blanks != nullptr) {
        blanked = PyRef::steal(blank_text(s, blanks));
        if (!blanked) return -1;
    }
    PyRef lowered = PyRef::steal(PyObject_CallMethodObjArgs(blanked.get(), names.lower, nullptr));
    if (!lowered) return -1;
    PyRef encoded = PyRef::steal(PyUnicode_AsUTF8String(lowered.get()));
    if (!encoded) return -1;
    ready.utf8 = PyBytes_AS_STRING(encoded.get());
    ready.n = static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get()));
    ready.keep = std::move(encoded);
    return 0;
}

}  // namespace

int prepare_text(PyObject* text, Py_ssize_t index, ReadyText& ready, WideChars& known,
                 BlanksObject* blanks) {
    if (!PyUnicode_Check(text)) return not_a_str(text, index);
    // A str subclass is taken as its plain text (its methods never run), a
    // copy the text keeps. An exact str is held by the caller for the whole
    // call: not touched again here, its memory is likely cold by the end.
    PyObject* s = text;
    if (!PyUnicode_CheckExact(text)) {
        ready.keep = PyRef::steal(PyUnicode_FromObject(text));
        if (!ready.keep) return -1;
        s = ready.keep.get();
    }
    if (text::ready(s) < 0) return -1;
    if (blanks != nullptr) {
        ready.lower = blanks->lower;
        ready.blanked = true;
    }
    if (PyUnicode_KIND(s) == PyUnicode_1BYTE_KIND && text::latin1.usable) {
        ready.latin1 = PyUnicode_1BYTE_DATA(s);
        ready.n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(s));
        ready.ascii = PyUnicode_IS_ASCII(s) != 0;
        return 0;
    }
    if (text::latin1.usable) {
        std::unique_ptr<WideText> wide(new WideText());
        const int done = wide->gather(s, known, blanks);
        if (done < 0) return -1;
        if (done > 0) {
            ready.n = wide->length;
            ready.wide = std::move(wide);
            return 0;
        }
    }
    return lower_by_host(s, ready, blanks);
}

bool read_in_place(PyObject* text, ReadyText& ready, const BlanksObject* blanks) noexcept {
    if (!PyUnicode_CheckExact(text) || !text::latin1.usable) return false;
#if PY_VERSION_HEX < 0x030C0000
    if (!PyUnicode_IS_READY(text)) return false;
#endif
    if (PyUnicode_KIND(text) != PyUnicode_1BYTE_KIND) return false;
    ready.latin1 = PyUnicode_1BYTE_DATA(text);
    ready.utf8 = nullptr;
    ready.n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
    ready.ascii = PyUnicode_IS_ASCII(text) != 0;
    ready.lower = blanks != nullptr ? blanks->lower : text::latin1.lower;
    ready.blanked = blanks != nullptr;
    return true;
}

}  // namespace scanner
}  // namespace skorvel
