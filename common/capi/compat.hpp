// What newer interpreter headers provide and older ones lack.
#pragma once
#include <Python.h>
#include <pthread.h>

#ifndef PyDict_GET_SIZE
#define PyDict_GET_SIZE(d) (reinterpret_cast<PyDictObject*>(d)->ma_used)
#endif

#ifndef PySet_CheckExact
#define PySet_CheckExact(o) (Py_TYPE(o) == &PySet_Type)
#endif

// Whether this thread holds the interpreter's lock. From 3.12 on the current
// thread state is per thread and null while the thread waits for the lock;
// before, it names whichever thread holds the lock, so its thread is compared
// with this one (as the interpreter identifies threads on POSIX; cheaper than
// PyGILState_Check, and this runs on every release of a reference).
inline bool holds_interpreter_lock() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() != nullptr;
#elif PY_VERSION_HEX >= 0x030C0000
    return _PyThreadState_UncheckedGet() != nullptr;
#else
    const PyThreadState* holder = _PyThreadState_UncheckedGet();
    return holder != nullptr && static_cast<unsigned long>(holder->thread_id) ==
                                    static_cast<unsigned long>(pthread_self());
#endif
}

// The trashcan defers the release of deeply nested objects, so that a long
// chain of objects holding each other does not overflow the C stack. Used
// after the object is untracked, around the rest of its tp_dealloc.
#if PY_VERSION_HEX >= 0x03080000
#define SKORVEL_TRASHCAN_BEGIN(op, dealloc) Py_TRASHCAN_BEGIN(op, dealloc)
#define SKORVEL_TRASHCAN_END(op) Py_TRASHCAN_END
#else
#define SKORVEL_TRASHCAN_BEGIN(op, dealloc) Py_TRASHCAN_SAFE_BEGIN(op)
#define SKORVEL_TRASHCAN_END(op) Py_TRASHCAN_SAFE_END(op)
#endif
