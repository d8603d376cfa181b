// The restore: `_set_state` rebuilds a filter in place from saved values,
// reporting errors instead of raising them.
#include <cstring>

#include "persistence/persistence.hpp"
#include "common/capi/args.hpp"
#include "common/capi/convert.hpp"
#include "common/capi/errors.hpp"
#include "common/capi/pyref.hpp"
#include "common/capi/names.hpp"

namespace skorvel {

namespace {

// ---------------------------------------------------------------------------
// The restore's error path: the exception is displayed (setting sys.last_*),
// then the same exception is reported as unraisable, and nothing is left
// pending.

// The exception pending when it was made, held until report() hands it on.
class CaughtError {
public:
    CaughtError() = default;
    // Takes the pending exception.
    void capture() { error_ = take_error(); }

    explicit operator bool() const noexcept { return static_cast<bool>(error_); }

    // PyErr_PrintEx consumes the exception it prints, so it is given its own
    // reference and the same exception is raised again for the unraisable
    // report.
    void report() {
        if (!error_) return;
        raise_error(error_);
        PyErr_PrintEx(1);
        raise_error(error_);
        PyObject* context = names.set_state_context != nullptr ? names.set_state_context : Py_None;
        PyErr_WriteUnraisable(context);
    }

private:
    PyRef error_;
};

}  // namespace

void report_pending_error() {
    CaughtError error;
    error.capture();
    error.report();
}

namespace {

// The saved bits, checked and copied into `fresh`; -1 with an exception set
// when they cannot be.
int copy_bits(BloomRecord& fresh, PyObject* source) {
    if (source == Py_None) {
        PyErr_SetString(PyExc_TypeError, "expected bytes, NoneType found");
        return -1;
    }
    if (!PyBytes_Check(source)) {  // only a native caller of the table can get here
        PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found",
                     Py_TYPE(source)->tp_name);
        return -1;
    }
    const std::size_t needed = fresh.byte_count();
    const Py_ssize_t held = PyBytes_GET_SIZE(source);
    if (static_cast<std::size_t>(held) < needed) {
        PyErr_Format(PyExc_ValueError, "bf_bytes holds %zd bytes, the Bloom filter needs %zu",
                     held, needed);
        return -1;
    }
    unsigned char* target = fresh.mutable_data();
    if (target != nullptr && needed > 0) {
        std::memcpy(target, PyBytes_AS_STRING(source), needed);
    }
    return 0;
}

}  // namespace

// Rebuilds the filter in place. Never raises: errors take the error path.
//
// The new record is built whole first (bits included), then installed field
// by field with no Python code in between, and only then are the old field
// objects released and any error reported. Releasing can run Python code that
// snapshots or restores this same filter: it always sees one whole state, and
// a restore nested there simply replaces this one.
//
// A refused size or rate leaves the record empty (not ready); the fields are
// still replaced as for any restore, and the refusal is reported once they
// hold their new values. Unusable saved bits leave the new record's bits
// clear, reported the same way.
void restore(FilterObject* self, PyObject* bf_bytes, int size, double error_rate,
             std::size_t window, PyObject* use_in_memory_set, PyObject* in_memory_set) {
    PyRef keep_self = PyRef::borrow(reinterpret_cast<PyObject*>(self));
    PyRef keep_bytes = PyRef::borrow(bf_bytes != nullptr ? bf_bytes : Py_None);
    PyRef use = PyRef::borrow(use_in_memory_set != nullptr ? use_in_memory_set : Py_None);
    PyRef store = PyRef::borrow(in_memory_set != nullptr ? in_memory_set : Py_None);

    PyRef count = PyRef::steal(PyLong_FromSize_t(window));
    if (!count) {
        report_pending_error();
        return;
    }
    BloomRecord fresh{};
    CaughtError error;
    if (fresh.init(size, error_rate) < 0 || copy_bits(fresh, keep_bytes.get()) < 0) {
        error.capture();
    }

    self->size = size;
    self->error_rate = error_rate;
    self->bloom_filter.replace_with(fresh);
    PyRef old_count = exchange_field(self->sliding_window_max_size, count.release());
    PyRef old_use = exchange_field(self->use_in_memory_set, use.release());
    PyRef old_store = exchange_field(self->in_memory_set, store.release());

    old_count.reset();
    old_use.reset();
    old_store.reset();
    error.report();
}

namespace {

PyObject* const* const set_state_params[] = {
    &names.key_bf_bytes,          &names.key_size,          &names.key_error_rate,
    &names.key_window,         &names.key_use_in_memory_set, &names.key_in_memory_set};
const Signature set_state_signature = {"_set_state", set_state_params, 6, 6};

}  // namespace

PyObject* filter_set_state(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyRef argv[6];
    if (bind_arguments(set_state_signature, args, kwargs, argv) < 0) return nullptr;
    int size;
    if (to_int32(argv[1].get(), &size) < 0) return nullptr;
    double error_rate;
    if (to_double(argv[2].get(), &error_rate) < 0) return nullptr;
    std::size_t window;
    if (to_size_t(argv[3].get(), &window) < 0) return nullptr;
    PyObject* bf_bytes = argv[0].get();
    if (bf_bytes != Py_None && !PyBytes_CheckExact(bf_bytes)) {
        PyErr_Format(PyExc_TypeError,
                     "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                     "bf_bytes", "bytes", Py_TYPE(bf_bytes)->tp_name);
        return nullptr;
    }
    restore(as_filter(self), bf_bytes, size, error_rate, window, argv[4].get(),
            argv[5].get());
    Py_RETURN_NONE;
}

}  // namespace skorvel
