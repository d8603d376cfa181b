// SkorvelBloomFilter.__init__: sizes the Bloom filter and empties the filter.
#include "module/filter_object.hpp"
#include "shared/args.hpp"
#include "shared/convert.hpp"
#include "shared/names.hpp"
#include "shared/pyref.hpp"

namespace skorvel {

namespace {

const char* const init_names[] = {"size", "error_rate", "use_in_memory_set"};
const Signature init_signature = {"__init__", init_names, 2, 3};

// `size < 1000` through the host's comparison, size on the left.
int below_minimum(PyObject* size) noexcept {
    PyRef result = PyRef::steal(PyObject_RichCompare(size, names.int_1000, Py_LT));
    if (!result) return -1;
    if (result.get() == Py_True) return 1;
    if (result.get() == Py_False || result.get() == Py_None) return 0;
    return PyObject_IsTrue(result.get());
}

}  // namespace

int filter_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyRef argv[3];
    if (bind_arguments(init_signature, args, kwargs, argv) < 0) return -1;
    PyObject* size_arg = argv[0].get();
    PyObject* use_in_memory_set = argv[2] ? argv[2].get() : Py_False;

    const int clamp = below_minimum(size_arg);
    if (clamp < 0) return -1;
    if (clamp) size_arg = names.int_1000;

    FilterObject* f = as_filter(self);
    int size;
    if (to_int32(size_arg, &size) < 0) return -1;
    f->size = size;
    double error_rate;
    if (to_double(argv[1].get(), &error_rate) < 0) return -1;
    f->error_rate = error_rate;
    // Refuse values libbloom cannot size before anything else changes.
    if (BloomRecord::validate(size, error_rate) < 0) return -1;
    replace_field(f->use_in_memory_set, use_in_memory_set);

    PyObject* fresh_set = PySet_New(nullptr);
    if (fresh_set == nullptr) return -1;
    replace_field_steal(f->in_memory_set, fresh_set);

    if (f->bloom_filter.init(f->size, f->error_rate) < 0) return -1;

    replace_field(f->sliding_window_max_size, names.int_0);
    return 0;
}

}  // namespace skorvel
