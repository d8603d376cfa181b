/*
 * Sizes, fills, swaps and frees the bit array behind a Bloom filter, checking arguments before
 * libbloom sees them. Both init paths empty the record first; init then goes through validate,
 * which words fit's verdict as a Python exception, and on to init_quiet, which allocates. Failed
 * sizing and release both leave the record all zero, the state the other methods read as not
 * ready.
 */
#include "common/bloom/bloom_record.hpp"

#include <cmath>
#include <cstring>

namespace skorvel {

void BloomRecord::release() noexcept {
    if (rec.bf != nullptr && rec.ready) bloom_free(&rec);
    std::memset(&rec, 0, sizeof rec);
}

void BloomRecord::replace_with(BloomRecord& fresh) noexcept {
    // Plain struct copies: for a moment two records point at one array. Freeing the old array
    // comes last, when this record already holds the new one.
    BloomRecord old = *this;
    *this = fresh;
    // Zeroed, not released: bloom_free here would free the array this record has just taken over.
    std::memset(&fresh.rec, 0, sizeof fresh.rec);
    old.release();
}

BloomRecord::Fit BloomRecord::fit(int entries, double error) noexcept {
    // The same arithmetic libbloom does, checked before it runs: it refuses
    // these values without telling why, and overflows its int bit count.
    if (entries < 1000) return Fit::too_few;
    // Written as a negation so that NaN, which fails both comparisons, is refused too.
    if (!(error > 0.0 && error <= 1.0)) return Fit::bad_rate;
    // Bits per entry, -ln(error) / ln(2)^2. For 1000 entries at 0.01 that is about 9.585 each,
    // 9585 bits in all; an error of 1 gives 0 bits, which is accepted and makes a saturated
    // record.
    const double bpe = -(std::log(error) / 0.480453013918201);
    const double bits = static_cast<double>(entries) * bpe;
    if (!(bits < static_cast<double>(INT_MAX - 8))) return Fit::too_many_bits;
    return Fit::ok;
}

int BloomRecord::validate(int entries, double error) {
    switch (fit(entries, error)) {
    case Fit::ok:
        return 0;
    case Fit::too_few:
        PyErr_Format(PyExc_ValueError,
                     "size must be at least 1000 for the Bloom filter, got %d", entries);
        return -1;
    case Fit::bad_rate: {
        PyObject* rate = PyFloat_FromDouble(error);
        // PyErr_Format has no conversion for a double, hence the float object and %R. If creating
        // it fails, its own exception is already set and -1 still holds.
        if (rate != nullptr) {
            PyErr_Format(PyExc_ValueError,
                         "error_rate must be greater than 0 and at most 1, got %R", rate);
            Py_DECREF(rate);
        }
        return -1;
    }
    case Fit::too_many_bits: {
        PyObject* rate = PyFloat_FromDouble(error);
        if (rate != nullptr) {
            PyErr_Format(PyExc_ValueError,
                         "a Bloom filter for %d entries at error_rate %R needs more "
                         "than %d bits",
                         entries, rate, INT_MAX);
            Py_DECREF(rate);
        }
        return -1;
    }
    }
    return 0;
}

bool BloomRecord::init_quiet(int entries, double error) noexcept {
    release();
    if (bloom_init(&rec, entries, error) != 0 || !rec.ready) {
        std::memset(&rec, 0, sizeof rec);
        return false;
    }
    return true;
}

int BloomRecord::init(int entries, double error) {
    release();
    if (validate(entries, error) < 0) return -1;
    // The values have passed validate, so a refusal here is reported as a failed allocation.
    if (!init_quiet(entries, error)) {
        PyErr_NoMemory();
        return -1;
    }
    return 0;
}

int BloomRecord::add(const void* data, std::size_t len) {
    if (!ready()) return not_ready_error();
    if (check_key_length(len) < 0) return -1;
    // A saturated record answers yes to every key, so there is nothing to store; the length check
    // above applies to it all the same.
    if (!saturated()) bloom_add(&rec, data, static_cast<int>(len));
    return 0;
}

int BloomRecord::not_ready_error() {
    PyErr_SetString(PyExc_RuntimeError,
                    "the Bloom filter is not initialised: construct the filter or "
                    "restore it with _set_state first");
    return -1;
}

int check_key_length(std::size_t len) {
    if (len <= kMaxKeyBytes) return 0;
    PyErr_Format(PyExc_OverflowError,
                 "entity key of %zu bytes is too long for the Bloom filter "
                 "(at most %zu bytes)",
                 len, kMaxKeyBytes);
    return -1;
}

}  // namespace skorvel
