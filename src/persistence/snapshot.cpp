// The snapshot: the Bloom filter's bit array as one bytes object, and the
// `_bf_to_bytes` method, which never looks for an override.
#include "persistence/persistence.hpp"

namespace skorvel {

PyObject* snapshot(FilterObject* self) {
    const unsigned char* data = self->bloom_filter.data();
    const std::size_t n = self->bloom_filter.byte_count();
    if (data == nullptr || n == 0) return PyBytes_FromStringAndSize("", 0);
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data),
                                     static_cast<Py_ssize_t>(n));
}

PyObject* filter_bf_to_bytes(PyObject* self, PyObject*) {
    return snapshot(as_filter(self));
}

}  // namespace skorvel
