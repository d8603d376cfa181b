// add_from_iterator, and what both feeders share: one insertion through the
// filter's own `add`, counted, with a progress message every 100000 items.
#include <Python.h>

#include "indexing/feed.hpp"
#include "module/filter_object.hpp"
#include "common/capi/pyref.hpp"
#include "common/capi/names.hpp"

namespace skorvel {

namespace {

constexpr unsigned long long kProgressInterval = 100000;

// One insertion. `add` is found on the filter for every item so that a
// subclass's override, or one assigned on the instance, is honoured. An exact
// SkorvelBloomFilter has no instance dict and its type cannot be changed from
// Python, so its `add` is always filter_add: calling it directly is the same.
PyObject* call_add(PyObject* filter, PyObject* item) {
    if (Py_TYPE(filter) == &FilterType) return filter_add(filter, item);
#if PY_VERSION_HEX >= 0x03090000
    PyObject* args[2] = {filter, item};
    return PyObject_VectorcallMethod(names.add, args, 2, nullptr);
#else
    // PyObject_Call with a tuple made here: the shortest way into Python on
    // these versions, and C stack is what a deep recursion through an
    // overridden `add` runs out of.
    PyRef method = PyRef::steal(PyObject_GetAttr(filter, names.add));
    if (!method) return nullptr;
    PyRef args = PyRef::steal(PyTuple_Pack(1, item));
    if (!args) return nullptr;
    return PyObject_Call(method.get(), args.get(), nullptr);
#endif
}

// Looks a name up in a builtins namespace, which is normally a dict.
PyRef lookup_builtin(PyObject* builtins, PyObject* name) {
    if (PyDict_Check(builtins)) return PyRef::borrow(PyDict_GetItemWithError(builtins, name));
    PyRef value = PyRef::steal(PyObject_GetItem(builtins, name));
    if (!value && PyErr_ExceptionMatches(PyExc_KeyError)) PyErr_Clear();
    return value;
}

// The progress message: `logging` is resolved like a global name of the
// module at this very moment, so a replacement bound to skorvel.logging (or
// to the builtins, once the module's own binding is gone) is used. The count
// goes as an argument: logging formats it only if the record is emitted.
int emit_progress(unsigned long long n) {
    PyRef logging;
    if (PyObject* globals = module_globals()) {
        logging = PyRef::borrow(PyDict_GetItemWithError(globals, names.logging));
        if (!logging && PyErr_Occurred()) return -1;
    }
    if (!logging) {
        if (PyObject* builtins = PyEval_GetBuiltins()) {
            logging = lookup_builtin(builtins, names.logging);
            if (!logging && PyErr_Occurred()) return -1;
        }
    }
    if (!logging) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", names.logging);
        return -1;
    }
    PyRef debug = PyRef::steal(PyObject_GetAttr(logging.get(), names.debug));
    if (!debug) return -1;
    PyRef count = PyRef::steal(PyLong_FromUnsignedLongLong(n));
    if (!count) return -1;
    PyRef result = PyRef::steal(
        PyObject_CallFunctionObjArgs(debug.get(), names.progress_format, count.get(), nullptr));
    return result ? 0 : -1;
}

// One item of either feeder: insert it, count it, report every interval.
// A C counter cannot overflow in practice (2^64 items); the message gets a
// Python int of the same value.
}  // namespace

int feed_one(PyObject* filter, PyObject* item, unsigned long long& n) {
    // An overridden `add` may feed again: each level is counted against the
    // recursion limit, as the host's own C functions count their calls, so
    // a raised limit ends in RecursionError rather than a stack overflow.
    if (Py_EnterRecursiveCall(" while calling a Python object") != 0) return -1;
    PyRef result = PyRef::steal(call_add(filter, item));
    Py_LeaveRecursiveCall();
    if (!result) return -1;
    ++n;
    if (n % kProgressInterval == 0) return emit_progress(n);
    return 0;
}

PyObject* filter_add_from_iterator(PyObject* self, PyObject* iterable) {
    PyRef filter = PyRef::borrow(self);
    PyRef iterator = PyRef::steal(PyObject_GetIter(iterable));
    if (!iterator) return nullptr;
    unsigned long long n = 0;
    for (;;) {
        PyRef item = PyRef::steal(PyIter_Next(iterator.get()));
        if (!item) break;
        if (feed_one(filter.get(), item.get(), n) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace skorvel
