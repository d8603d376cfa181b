#include "scanner/testing/faults.hpp"

#include <Python.h>

#include <atomic>
#include <cstring>
#include <new>
#include <stdexcept>

namespace skorvel {
namespace scanner {
namespace faults {

namespace {

enum class Where : int { anywhere, helper, caller };

// Points to pass before the one that fails; negative when disarmed.
std::atomic<long> countdown{-1};
std::atomic<int> where{static_cast<int>(Where::anywhere)};
// What the failing point throws: std::bad_alloc, or (false) another C++ error.
std::atomic<bool> out_of_memory{true};
thread_local bool helper_thread = false;

}  // namespace

void on_helper_thread(bool helper) noexcept { helper_thread = helper; }

void allocation_point() {
    const auto w = static_cast<Where>(where.load(std::memory_order_relaxed));
    if (w == Where::helper && !helper_thread) return;
    if (w == Where::caller && helper_thread) return;
    long left = countdown.load(std::memory_order_relaxed);
    while (left >= 0) {
        if (countdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
            if (left != 0) return;
            if (out_of_memory.load(std::memory_order_relaxed)) throw std::bad_alloc();
            throw std::logic_error("an injected fault");
        }
    }
}

}  // namespace faults

// _fail_allocation(n, where="anywhere", memory=True): the n-th allocation
// point (from 1) reached on a thread of `where` ("anywhere", "helper",
// "caller") throws std::bad_alloc (or, memory false, std::logic_error);
// n = 0 disarms. Returns the points that were still to pass
// before the armed one, -1 when none was armed (so a test can tell that its
// fault was reached).
PyObject* fail_allocation(PyObject*, PyObject* args) {
    Py_ssize_t n = 0;
    const char* place = "anywhere";
    int memory = 1;
    if (!PyArg_ParseTuple(args, "n|sp:_fail_allocation", &n, &place, &memory)) return nullptr;
    faults::Where w;
    if (std::strcmp(place, "anywhere") == 0) {
        w = faults::Where::anywhere;
    } else if (std::strcmp(place, "helper") == 0) {
        w = faults::Where::helper;
    } else if (std::strcmp(place, "caller") == 0) {
        w = faults::Where::caller;
    } else {
        PyErr_Format(PyExc_ValueError, "where must be anywhere, helper or caller, not %s", place);
        return nullptr;
    }
    if (n < 0) {
        PyErr_SetString(PyExc_ValueError, "n must be 0 or more");
        return nullptr;
    }
    const long before = faults::countdown.exchange(-1);
    faults::where.store(static_cast<int>(w));
    faults::out_of_memory.store(memory != 0);
    faults::countdown.store(static_cast<long>(n) - 1);
    return PyLong_FromLong(before);
}

}  // namespace scanner
}  // namespace skorvel
