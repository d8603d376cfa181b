// SkorvelBloomFilter.__init__: sizes the Bloom filter and empties the filter.
#include "module/filter_object.hpp"
#include "common/capi/args.hpp"
#include "common/capi/convert.hpp"
#include "common/capi/objects.hpp"
#include "common/capi/names.hpp"
#include "common/capi/pyref.hpp"

namespace skorvel {

namespace {

PyObject* const* const init_params[] = {&names.key_size, &names.key_error_rate,
                                        &names.key_use_in_memory_set};
const Signature init_signature = {"__init__", init_params, 2, 3};

// `size < 1000` through the host's comparison, size on the left.
int below_minimum(PyObject* size) {
    PyRef result = PyRef::steal(PyObject_RichCompare(size, names.int_1000, Py_LT));
    if (!result) return -1;
    return comparison_truth(result.get());
}

}  // namespace

// Every value is converted, checked and allocated before any field changes,
// and the old field objects are released only once the whole record is new:
// a refused call leaves the filter as it was, and Python code run by a
// release never sees a size and rate that disagree with the bit array.
int filter_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyRef argv[3];
    if (bind_arguments(init_signature, args, kwargs, argv) < 0) return -1;
    PyObject* size_arg = argv[0].get();
    PyObject* use_in_memory_set = argv[2] ? argv[2].get() : Py_False;

    const int clamp = below_minimum(size_arg);
    if (clamp < 0) return -1;
    if (clamp) size_arg = names.int_1000;

    int size;
    if (to_int32(size_arg, &size) < 0) return -1;
    double error_rate;
    if (to_double(argv[1].get(), &error_rate) < 0) return -1;
    if (BloomRecord::validate(size, error_rate) < 0) return -1;
    PyRef fresh_set = PyRef::steal(PySet_New(nullptr));
    if (!fresh_set) return -1;
    BloomRecord fresh{};
    if (fresh.init(size, error_rate) < 0) return -1;

    FilterObject* f = as_filter(self);
    f->size = size;
    f->error_rate = error_rate;
    Py_INCREF(use_in_memory_set);
    PyRef old_use = exchange_field(f->use_in_memory_set, use_in_memory_set);
    PyRef old_set = exchange_field(f->in_memory_set, fresh_set.release());
    f->bloom_filter.replace_with(fresh);
    Py_INCREF(names.int_0);
    PyRef old_count = exchange_field(f->sliding_window_max_size, names.int_0);

    old_use.reset();
    old_set.reset();
    old_count.reset();
    return 0;
}

}  // namespace skorvel
