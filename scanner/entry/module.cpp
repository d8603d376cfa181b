// Module entry of `skorvel_scanner`: the Gazetteer type and the pickle's
// reconstructor. It imports `skorvel` for the class it holds.
#include <Python.h>

#include "scanner/text/blanks.hpp"
#include "scanner/entry/parameters.hpp"
#include "scanner/file/file_binding.hpp"
#include "scanner/gazetteer/gazetteer.hpp"
#include "common/capi/names.hpp"
#include "common/text/text.hpp"

namespace skorvel {
namespace scanner {

// Holds a strong reference that module_exec sets and replaces; null until a first import has got
// that far.
extern PyObject* restore_function;
PyObject* make_spans(PyObject* module, PyObject* args);
#ifdef SKORVEL_FAULT_INJECTION
PyObject* fail_allocation(PyObject* module, PyObject* args);  // testing/faults.cpp
#endif

namespace {

// Like `skorvel`, one interpreter per process: the type is static and the
// globals are made once.
PyInterpreterState* owner = nullptr;
// Set only once each process-wide step has succeeded, so an import that failed midway goes through
// them all again at the next try.
bool initialised = false;

// Call it holding the lock: before 3.9 the interpreter is read from the current thread's state.
PyInterpreterState* current_interpreter() noexcept {
#if PY_VERSION_HEX >= 0x03090000
    return PyInterpreterState_Get();
#else
    return PyThreadState_Get()->interp;
#endif
}

// Runs for each module object created, so the work splits in two: process-wide setup done once
// behind `initialised`, then the attributes that each new module object needs.
int module_exec(PyObject* module) {
    PyInterpreterState* interp = current_interpreter();
    if (owner != nullptr && owner != interp) {
        PyErr_SetString(PyExc_ImportError,
                        "skorvel_scanner can only be loaded into one interpreter per process");
        return -1;
    }
    // Claimed before the setup below, so even a failed import ties the process to this
    // interpreter; the same one may try again.
    owner = interp;
    if (!initialised) {
        if (init_names() < 0 || init_parameter_names() < 0 || text::init_latin1() < 0) return -1;
        PyObject* skorvel = PyImport_ImportModule("skorvel");
        if (skorvel == nullptr) return -1;
        // The attribute is a reference of its own, so the class stays alive after the module's
        // reference is dropped.
        filter_class = PyObject_GetAttrString(skorvel, "SkorvelBloomFilter");
        Py_DECREF(skorvel);
        if (filter_class == nullptr) return -1;
        if (ready_gazetteer_type() < 0 || ready_blanks_type() < 0) return -1;
        initialised = true;
    }
    // PyModule_AddObject takes over a reference only when it succeeds. One is made for it first,
    // and dropped by hand on failure.
    Py_INCREF(&GazetteerType);
    if (PyModule_AddObject(module, "Gazetteer", reinterpret_cast<PyObject*>(&GazetteerType)) < 0) {
        Py_DECREF(&GazetteerType);
        return -1;
    }
    Py_INCREF(&BlanksType);
    if (PyModule_AddObject(module, "Blanks", reinterpret_cast<PyObject*>(&BlanksType)) < 0) {
        Py_DECREF(&BlanksType);
        return -1;
    }
    if (PyModule_AddIntConstant(module, "FORMAT_VERSION", 1) < 0) return -1;
    // The reconstructor that pickles name, kept for __reduce__.
    PyObject* restore = PyObject_GetAttrString(module, "_restore");
    // The method table is added to a module before its exec slot runs, so `_restore` can already
    // be looked up here.
    if (restore == nullptr) return -1;
    // A second module object in the same interpreter replaces the function kept from the first; on
    // the first run there is null to release, hence the X form.
    Py_XDECREF(restore_function);
    restore_function = restore;
    return 0;
}

PyMethodDef module_methods[] = {
    {"_restore", restore_gazetteer, METH_O, "Rebuilds a pickled Gazetteer from its saved form."},
    {"write_gazetteer_file", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(write_gazetteer_file)),
     METH_VARARGS | METH_KEYWORDS,
     "write_gazetteer_file(path, inputs, meta, error_rate, threads=1): merges the sorted run\n"
     "files and gazetteer files `inputs` into a new gazetteer file at `path`; a dict of its\n"
     "counts (keys, prefixes, bytes, window, blocks)."},
    {"_open_file", open_same_build, METH_VARARGS,
     "_open_file(path, build_id): the pickled gazetteer file, if the file there is that build."},
    {"_spans", make_spans, METH_VARARGS,
     "_spans(span_type, text, hits, entries): [span_type((first, end, text[first:end], name,\n"
     "payload, key)) for key, _, _, first, end in hits for name, payload in entries[key]]."},
#ifdef SKORVEL_FAULT_INJECTION
    {"_fail_allocation", fail_allocation, METH_VARARGS,
     "_fail_allocation(n, where='anywhere', memory=True): test builds only; the n-th allocation\n"
     "point reached on a thread of `where` fails; n = 0 disarms. The points left before the\n"
     "armed one, -1 when none was armed or it failed."},
#endif
    {nullptr, nullptr, 0, nullptr},
};

// With an exec slot the import has two phases: PyInit_skorvel_scanner hands back the definition,
// and the interpreter then creates the module and calls module_exec on it.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

// The 0 after the doc string is the size of the per-module state: there is none, as everything
// shared lives in process globals.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "skorvel_scanner",
    "Scanning texts for the entities of a gazetteer: a SkorvelBloomFilter with a Bloom\n"
    "filter of its keys' word prefixes, scanned without the interpreter's lock.",
    0,
    module_methods,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace scanner
}  // namespace skorvel

// The import system looks this symbol up by name, so it needs C linkage and must stay exported
// even when the build hides symbols by default.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_skorvel_scanner(void) {
    return PyModuleDef_Init(&skorvel::scanner::module_def);
}
