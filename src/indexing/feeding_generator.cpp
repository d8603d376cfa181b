// The feeding generator returned by add_from_coroutine.
//
// A small native type rather than a host generator: its body is a single
// receive point, so a state flag replaces a frame. It mirrors the host
// generator's protocol (send, throw, close, __next__, the just-started and
// already-executing errors, StopIteration once finished, and the conversion
// of a StopIteration escaping the body into RuntimeError).
#include <Python.h>
#include <cstddef>
#include <utility>

#include "indexing/feed.hpp"
#include "module/filter_object.hpp"
#include "common/capi/compat.hpp"
#include "common/capi/errors.hpp"
#include "common/capi/pyref.hpp"
#include "common/capi/names.hpp"
#include "common/capi/type_slots.hpp"

namespace skorvel {

namespace {

// A StopIteration leaving a generator body would read as the generator's end
// to its caller; the host turns it into RuntimeError (PEP 479), so do we.
PyRef replace_stop_iteration(PyRef error) {
    if (!PyObject_TypeCheck(error.get(), reinterpret_cast<PyTypeObject*>(PyExc_StopIteration))) {
        return error;
    }
    PyRef replacement = PyRef::steal(
        PyObject_CallFunction(PyExc_RuntimeError, "s", "generator raised StopIteration"));
    if (!replacement) return take_error();
    PyException_SetCause(replacement.get(), PyRef(error).release());
    PyException_SetContext(replacement.get(), error.release());
    return replacement;
}

enum class State { created, paused, running, finished };

struct FeederObject {
    PyObject_HEAD
    PyObject* filter;  // strong until finished
    PyObject* item;    // the last value received
    unsigned long long n;
    State state;
    PyObject* weakreflist;
};

FeederObject* as_feeder(PyObject* o) { return reinterpret_cast<FeederObject*>(o); }

// Releases the saved state. The state flag changes first: releasing the
// filter may run Python code that touches this generator again.
void finish(FeederObject* g) {
    g->state = State::finished;
    Py_CLEAR(g->filter);
    Py_CLEAR(g->item);
}

// Finishes the generator with `error` raised from its body.
PyObject* finish_raising(FeederObject* g, PyRef error) {
    finish(g);
    raise_error(replace_stop_iteration(std::move(error)));
    return nullptr;
}

PyObject* already_executing() {
    PyErr_SetString(PyExc_ValueError, "generator already executing");
    return nullptr;
}

// Resumes the generator with `value`. Returns None for a pause, or null with
// an exception; null without one only for a finished generator when
// `raise_stop` is false (the tp_iternext convention).
PyObject* resume(FeederObject* g, PyObject* value, bool raise_stop) {
    switch (g->state) {
        case State::running:
            return already_executing();
        case State::finished:
            if (raise_stop) PyErr_SetNone(PyExc_StopIteration);
            return nullptr;
        case State::created:
            if (value != Py_None) {
                PyErr_SetString(PyExc_TypeError,
                                "can't send non-None value to a just-started generator");
                return nullptr;
            }
            g->n = 0;
            g->state = State::paused;
            Py_RETURN_NONE;
        case State::paused:
            break;
    }
    g->state = State::running;
    replace_field(g->item, value);
    // Own references for the duration of the call: the callee may drop them.
    PyRef filter = PyRef::borrow(g->filter);
    PyRef item = PyRef::borrow(value);
    unsigned long long n = g->n;
    const int status = feed_one(filter.get(), item.get(), n);
    g->n = n;
    if (status < 0) return finish_raising(g, take_error());
    if (g->state == State::running) g->state = State::paused;  // not cleared meanwhile
    Py_RETURN_NONE;
}

PyObject* feeder_send(PyObject* self, PyObject* value) {
    return resume(as_feeder(self), value, true);
}

PyObject* feeder_iternext(PyObject* self) { return resume(as_feeder(self), Py_None, false); }

// The exception instance that throw() raises, built like the host does:
// a class is instantiated from `value` (none, a tuple of arguments, one
// argument, or already an instance of it); an instance is taken as is.
// Null with an exception set for an argument error, which leaves the
// generator alone. A failing instantiation yields its own error instead.
PyRef make_thrown(PyObject* type, PyObject* value, PyObject* tb) {
    if (tb == Py_None) tb = nullptr;
    if (tb != nullptr && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return PyRef();
    }
    PyRef error;
    if (PyExceptionClass_Check(type)) {
        if (value != nullptr && PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(type))) {
            error = PyRef::borrow(value);
        } else if (value == nullptr || value == Py_None) {
            error = PyRef::steal(PyObject_CallObject(type, nullptr));
        } else if (PyTuple_Check(value)) {
            error = PyRef::steal(PyObject_Call(type, value, nullptr));
        } else {
            error = PyRef::steal(PyObject_CallFunctionObjArgs(type, value, nullptr));
        }
        if (error && !PyExceptionInstance_Check(error.get())) {
            PyErr_Format(PyExc_TypeError,
                         "calling %R should have returned an instance of BaseException, not %s",
                         type, Py_TYPE(error.get())->tp_name);
            error.reset();
        }
        if (!error) return take_error();
        // As the host does: the traceback is the one given, or none, even
        // for an instance that was raised before.
        PyException_SetTraceback(error.get(), tb != nullptr ? tb : Py_None);
        return error;
    }
    if (PyExceptionInstance_Check(type)) {
        if (value != nullptr && value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return PyRef();
        }
        // An instance thrown alone keeps its traceback unless one is given.
        error = PyRef::borrow(type);
        if (tb != nullptr) PyException_SetTraceback(error.get(), tb);
        return error;
    }
    PyErr_Format(PyExc_TypeError,
                 "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(type)->tp_name);
    return PyRef();
}

PyObject* feeder_throw(PyObject* self, PyObject* args) {
    FeederObject* g = as_feeder(self);
#if PY_VERSION_HEX >= 0x030C0000
    if (PyTuple_GET_SIZE(args) > 1 &&
        PyErr_WarnEx(PyExc_DeprecationWarning,
                     "the (type, exc, tb) signature of throw() is deprecated, use the "
                     "single-arg signature instead.",
                     1) < 0) {
        return nullptr;
    }
#endif
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
    if (!PyArg_UnpackTuple(args, "throw", 1, 3, &type, &value, &tb)) return nullptr;
    PyRef error = make_thrown(type, value, tb);
    if (!error) return nullptr;
    if (g->state == State::running) return already_executing();
    // A finished body has no receive point: the exception is raised as
    // given, as the host's generators do (StopIteration included).
    if (g->state == State::finished) {
        raise_error(std::move(error));
        return nullptr;
    }
#if PY_VERSION_HEX >= 0x030C0000
    // From 3.12 the host raises into a generator that never started without
    // running its body, so a StopIteration is not turned into RuntimeError.
    if (g->state == State::created) {
        finish(g);
        raise_error(std::move(error));
        return nullptr;
    }
#endif
    // Raised at the receive point (before priming: at the start); nothing
    // in the body catches it.
    return finish_raising(g, std::move(error));
}

PyObject* feeder_close(PyObject* self, PyObject*) {
    FeederObject* g = as_feeder(self);
    if (g->state == State::running) return already_executing();
    // GeneratorExit at the receive point is not caught: the body ends, and
    // close() swallows the GeneratorExit.
    finish(g);
    Py_RETURN_NONE;
}

PyObject* get_name(PyObject*, void*) {
    Py_INCREF(names.generator_name);
    return names.generator_name;
}

PyObject* get_qualname(PyObject*, void*) {
    Py_INCREF(names.generator_qualname);
    return names.generator_qualname;
}

PyObject* feeder_repr(PyObject* self) {
    return PyUnicode_FromFormat("<generator object %U at %p>", names.generator_qualname,
                                static_cast<void*>(self));
}

int feeder_traverse(PyObject* self, visitproc visit, void* arg) {
    FeederObject* g = as_feeder(self);
    Py_VISIT(g->filter);
    Py_VISIT(g->item);
    return 0;
}

int feeder_clear(PyObject* self) {
    finish(as_feeder(self));
    return 0;
}

void feeder_dealloc(PyObject* self) {
    FeederObject* g = as_feeder(self);
    PyObject_GC_UnTrack(self);
    // A generator may hold another as the last value sent to it.
    SKORVEL_TRASHCAN_BEGIN(self, feeder_dealloc)
    if (g->weakreflist != nullptr) PyObject_ClearWeakRefs(self);
    // An unfinished body would receive GeneratorExit, which nothing in it
    // catches: releasing the saved state is all that happens.
    finish(g);
    Py_TYPE(self)->tp_free(self);
    SKORVEL_TRASHCAN_END(self)
}

PyMethodDef feeder_methods[] = {
    {"send", feeder_send, METH_O, nullptr},
    {"throw", feeder_throw, METH_VARARGS, nullptr},
    {"close", feeder_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef feeder_getset[] = {
    {const_cast<char*>("__name__"), get_name, nullptr, nullptr, nullptr},
    {const_cast<char*>("__qualname__"), get_qualname, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject FeederType = {PyVarObject_HEAD_INIT(nullptr, 0) "skorvel.feeding_generator"};
#pragma GCC diagnostic pop

bool registered = false;  // with collections.abc.Generator, once per process

int register_with_abc() {
    PyRef abc = PyRef::steal(PyImport_ImportModule("collections.abc"));
    if (!abc) return -1;
    PyRef generator = PyRef::steal(PyObject_GetAttrString(abc.get(), "Generator"));
    if (!generator) return -1;
    PyRef result = PyRef::steal(PyObject_CallMethod(generator.get(), "register", "O",
                                                    reinterpret_cast<PyObject*>(&FeederType)));
    return result ? 0 : -1;
}

}  // namespace

PyObject* filter_add_from_coroutine(PyObject* self, PyObject*) {
    PyObject* obj = FeederType.tp_alloc(&FeederType, 0);  // zero-filled and tracked
    if (obj == nullptr) return nullptr;
    FeederObject* g = as_feeder(obj);
    Py_INCREF(self);
    g->filter = self;
    g->state = State::created;
    return obj;
}

int ready_feeder_type() {
    TypeSlots slots;
    slots.basicsize = sizeof(FeederObject);
    slots.flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    slots.dealloc = feeder_dealloc;
    slots.repr = feeder_repr;
    slots.traverse = feeder_traverse;
    slots.clear = feeder_clear;
    slots.weaklistoffset = offsetof(FeederObject, weakreflist);
    slots.iter = PyObject_SelfIter;
    slots.iternext = feeder_iternext;
    slots.methods = feeder_methods;
    slots.getset = feeder_getset;
    if (ready_type(FeederType, slots) < 0) return -1;
    if (registered) return 0;
    if (register_with_abc() == 0) {
        registered = true;
        return 0;
    }
    // The type works without the registration; only isinstance checks
    // against collections.abc.Generator miss it. Report and go on, unless
    // warnings are errors.
    PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(&FeederType));
    return PyErr_WarnEx(PyExc_RuntimeWarning,
                        "skorvel could not register its feeding generator type with "
                        "collections.abc.Generator",
                        1) < 0
               ? -1
               : 0;
}

}  // namespace skorvel
