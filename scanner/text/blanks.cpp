// The Blanks type: a rule of characters to read as spaces, and its answers.
#include "scanner/text/blanks.hpp"

#include <new>

#include "common/capi/guard.hpp"
#include "common/capi/type_slots.hpp"

namespace skorvel {
namespace scanner {

// Turns a caller's Python callable into a per-character blanking rule and applies it to strings.
// Construction asks the rule about the 256 lowest code points and fills two tables. Wider
// characters go through blanked(), which falls back to ask() when it has no kept answer.
// blank_text() picks a loop by storage width, and that loop reads the table or blanked() for each
// character. A negative result means a Python exception is set and is passed up unchanged.
int BlanksObject::ask(Py_UCS4 c) {
    if (rule == nullptr) {
        PyErr_SetString(PyExc_ValueError, "this Blanks object has no rule any more");
        return -1;
    }
    PyRef ch = PyRef::steal(PyUnicode_FromOrdinal(static_cast<int>(c)));
    if (!ch) return -1;
    // A reference of our own: the rule may drop the object's.
    PyRef held = PyRef::borrow(rule);
    PyRef answer = PyRef::steal(PyObject_CallFunctionObjArgs(held.get(), ch.get(), nullptr));
    if (!answer) return -1;
    // Any truthy answer counts, and a truth test that raises gives -1 like a failed call.
    return PyObject_IsTrue(answer.get());
}

namespace {

PyObject* blanks_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        static const char* kwlist[] = {"rule", nullptr};
        PyObject* rule = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:Blanks", const_cast<char**>(kwlist), &rule)) {
            return nullptr;
        }
        if (!PyCallable_Check(rule)) {
            PyErr_Format(PyExc_TypeError, "rule must be callable, not %.200s", Py_TYPE(rule)->tp_name);
            return nullptr;
        }
        // From here an early return drops the only reference, so blanks_dealloc runs on a partly
        // built object; tp_alloc's zeroed memory leaves unset pointers null for it.
        PyRef made = PyRef::steal(type->tp_alloc(type, 0));
        if (!made) return nullptr;
        BlanksObject* b = reinterpret_cast<BlanksObject*>(made.get());
        b->wide = new std::unordered_map<Py_UCS4, bool>();
        b->rule = PyRef::borrow(rule).release();
        for (Py_UCS4 c = 0; c < 0x100; ++c) {
            const int blanked = b->ask(c);
            if (blanked < 0) return nullptr;
            b->latin1[c] = blanked != 0;
            // Blanking wins over lowering: if the rule accepts 'A', its entry is a space, not 'a'.
            b->lower[c] = blanked != 0 ? ' ' : text::latin1.lower[c];
        }
        return made.release();
    });
}

// The rule may refer back to this object, for instance through a closure, and the collector needs
// this visit to find such a cycle. The wide map holds no Python objects.
int blanks_traverse(PyObject* o, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<BlanksObject*>(o)->rule);
    return 0;
}

// Afterwards answers already kept still work, but ask() raises ValueError.
int blanks_clear(PyObject* o) {
    Py_CLEAR(reinterpret_cast<BlanksObject*>(o)->rule);
    return 0;
}

void blanks_dealloc(PyObject* o) {
    // Untracked first, since dropping the rule can run Python code and a collection must not visit
    // an object being torn down.
    PyObject_GC_UnTrack(o);
    blanks_clear(o);
    BlanksObject* b = reinterpret_cast<BlanksObject*>(o);
    delete b->wide;
    b->wide = nullptr;
    Py_TYPE(o)->tp_free(o);
}

// One loop per width of character.
template <typename Unit>
PyObject* blank_units(PyObject* s, const Unit* d, std::size_t n, int kind, BlanksObject* blanks) {
    std::vector<Unit> out;
    // One past the last code point, 0x10FFFF, so the first wide character never matches it.
    Py_UCS4 last = 0x110000;  // runs of one character are common
    int last_blanked = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const Py_UCS4 c = d[i];
        int b;
        if (c < 0x100) {
            b = blanks->latin1[c] ? 1 : 0;
        } else if (c == last) {
            b = last_blanked;
        } else {
            b = blanks->blanked(c);
            if (b < 0) return nullptr;
            last = c;
            last_blanked = b;
        }
        if (b == 0) continue;
        // Copied only at the first blanked character, so an empty `out` after the loop means
        // nothing changed. With '-' blanked, "a-b" is copied at index 1 and becomes "a b".
        if (out.empty()) out.assign(d, d + n);
        out[i] = static_cast<Unit>(' ');
    }
    if (out.empty()) return PyRef::borrow(s).release();
    // The result may be stored narrower than `kind`, as when the only wide character was blanked.
    return PyUnicode_FromKindAndData(kind, out.data(), static_cast<Py_ssize_t>(n));
}

}  // namespace

PyObject* blank_text(PyObject* s, BlanksObject* blanks) {
    const int kind = PyUnicode_KIND(s);
    const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(s));
    const void* data = PyUnicode_DATA(s);
    switch (kind) {
        case PyUnicode_1BYTE_KIND:
            return blank_units(s, static_cast<const Py_UCS1*>(data), n, kind, blanks);
        case PyUnicode_2BYTE_KIND:
            return blank_units(s, static_cast<const Py_UCS2*>(data), n, kind, blanks);
        default:
            return blank_units(s, static_cast<const Py_UCS4*>(data), n, kind, blanks);
    }
}

int blanks_argument(PyObject* value, BlanksObject** out) {
    *out = nullptr;
    // Success with `*out` null means no blanking; otherwise the pointer is borrowed from `value`.
    if (value == nullptr || value == Py_None) return 0;
    if (!PyObject_TypeCheck(value, &BlanksType)) {
        PyErr_Format(PyExc_TypeError, "blanks must be a Blanks object or None, not %.200s",
                     Py_TYPE(value)->tp_name);
        return -1;
    }
    *out = reinterpret_cast<BlanksObject*>(value);
    return 0;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject BlanksType = {PyVarObject_HEAD_INIT(nullptr, 0) "skorvel_scanner.Blanks"};
#pragma GCC diagnostic pop

int ready_blanks_type() {
    TypeSlots slots;
    slots.basicsize = sizeof(BlanksObject);
    slots.flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    slots.doc =
        "Blanks(rule)\n\n"
        "Characters that scan and scan_many read as spaces (blanks=...): those for which\n"
        "rule(ch) is true. The rule is asked once per character, when first met.";
    slots.new_object = blanks_new;
    slots.dealloc = blanks_dealloc;
    slots.traverse = blanks_traverse;
    slots.clear = blanks_clear;
    return ready_type(BlanksType, slots);
}

}  // namespace scanner
}  // namespace skorvel
