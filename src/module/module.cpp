// Module entry: multi-phase initialisation of `skorvel`.
#include <Python.h>

#include <cstdint>

#include "module/filter_object.hpp"
#include "common/capi/names.hpp"
#include "common/capi/pyref.hpp"
#include "common/text/text.hpp"

namespace skorvel {

namespace {

// The module is process-wide: its class and generator type are static types,
// its constants and caches are globals, all made once. Such objects cannot be
// shared between interpreters, hence one interpreter per process, checked in
// the create step. A custom create step (instead of the default, which makes a
// new module object on every import) also lets a repeated import, after the
// module was removed from sys.modules, return the one module whose class the
// existing filters and pickles refer to.
//
// The owner is told by something never reused: a later interpreter may be
// allocated where a finished one was, so its address says nothing. From 3.7
// that is the interpreter's id; 3.6 has none, so the owner's sys.modules is
// held, which keeps its address from being handed to another interpreter.
#if PY_VERSION_HEX >= 0x03070000
using InterpreterMark = int64_t;
constexpr InterpreterMark no_owner = -1;
#else
using InterpreterMark = PyObject*;
constexpr InterpreterMark no_owner = nullptr;
#endif
InterpreterMark owner_interpreter = no_owner;
PyObject* module_object = nullptr;  // owned once initialised, for the process's lifetime
bool initialised = false;

// The current interpreter's mark; no_owner with an exception set on failure.
InterpreterMark current_interpreter() {
#if PY_VERSION_HEX >= 0x03090000
    return PyInterpreterState_GetID(PyInterpreterState_Get());
#elif PY_VERSION_HEX >= 0x03070000
    return PyInterpreterState_GetID(PyThreadState_Get()->interp);
#else
    PyObject* modules = PyImport_GetModuleDict();
    if (modules == nullptr) PyErr_SetString(PyExc_SystemError, "no sys.modules");
    return modules;
#endif
}

// Makes the current interpreter the owner (its mark held for the process's lifetime).
void set_owner(InterpreterMark mark) {
#if PY_VERSION_HEX < 0x03070000
    Py_INCREF(mark);
#endif
    owner_interpreter = mark;
}

int copy_spec_attribute(PyObject* spec, const char* from, PyObject* module, const char* to,
                        bool only_if_not_none) {
    PyRef value = PyRef::steal(PyObject_GetAttrString(spec, from));
    if (!value) return -1;
    if (only_if_not_none && value.get() == Py_None) return 0;
    return PyObject_SetAttrString(module, to, value.get());
}

PyObject* module_create(PyObject* spec, PyModuleDef*) {
    const InterpreterMark interp = current_interpreter();
    if (interp == no_owner) return nullptr;
    if (owner_interpreter == no_owner) {
        set_owner(interp);
    } else if (owner_interpreter != interp) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into "
                        "one interpreter per process.");
        return nullptr;
    }
    if (module_object != nullptr) {
        Py_INCREF(module_object);
        return module_object;
    }
    PyRef name = PyRef::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    PyRef module = PyRef::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    if (copy_spec_attribute(spec, "loader", module.get(), "__loader__", false) < 0 ||
        copy_spec_attribute(spec, "origin", module.get(), "__file__", false) < 0 ||
        copy_spec_attribute(spec, "parent", module.get(), "__package__", false) < 0 ||
        copy_spec_attribute(spec, "submodule_search_locations", module.get(), "__path__",
                            true) < 0) {
        return nullptr;
    }
    return module.release();
}

int module_exec(PyObject* module) {
    if (initialised) {
        if (module == module_object) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'skorvel' has already been imported. Re-initialisation is "
                        "not supported.");
        return -1;
    }
    if (init_names() < 0 || text::init_latin1() < 0) return -1;
    if (ready_filter_type() < 0) return -1;
    Py_INCREF(&FilterType);
    if (PyModule_AddObject(module, "SkorvelBloomFilter",
                           reinterpret_cast<PyObject*>(&FilterType)) < 0) {
        Py_DECREF(&FilterType);
        return -1;
    }
    if (ready_feeder_type() < 0) return -1;
    PyObject* logging = PyImport_ImportModule("logging");
    if (logging == nullptr) return -1;
    if (PyModule_AddObject(module, "logging", logging) < 0) {
        Py_DECREF(logging);
        return -1;
    }
    Py_INCREF(module);
    module_object = module;
    initialised = true;
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "skorvel",
    nullptr,  // no documentation string
    0,        // no per-module state
    nullptr,  // no module-level functions
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyObject* module_globals() noexcept {
    return module_object != nullptr ? PyModule_GetDict(module_object) : nullptr;
}

}  // namespace skorvel

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_skorvel(void) {
    return PyModuleDef_Init(&skorvel::module_def);
}
