// A text made ready to be split without the interpreter's lock: where its
// characters lie and how they are lowered.
#pragma once
#include <Python.h>
#include <cstddef>
#include <memory>

#include "common/capi/pyref.hpp"
#include "common/text/text.hpp"
#include "scanner/text/blanks.hpp"
#include "scanner/text/wide_text.hpp"

namespace skorvel {
namespace scanner {

// The bytes read are those of the caller's str, or of `keep` when the text
// was copied or lowered here.
struct ReadyText {
    PyRef keep;
    const Py_UCS1* latin1 = nullptr;  // a one-byte str, lowered on the way
    const char* utf8 = nullptr;       // or its lowered UTF-8
    std::size_t n = 0;                // bytes (of latin1, utf8) or code points (of wide)
    bool ascii = false;
    std::unique_ptr<WideText> wide;   // or a wider str, lowered on the way
    // The Latin-1 table of latin1 and wide: the host's lower, or with blanks
    // that of a Blanks object (utf8 is blanked before it is lowered).
    const unsigned char* lower = text::latin1.lower;
    bool blanked = false;
};

// Makes `text` ready under the lock: checks that it is a str (`index` names
// it in the message, -1 for scan's single text), and lowers and encodes it
// here when the scanning thread cannot. -1 with an exception set.
int prepare_text(PyObject* text, Py_ssize_t index, ReadyText& ready, WideChars& known,
                 BlanksObject* blanks = nullptr);

// Makes `ready` read `text` where it lies, when it can: an exact, ready str
// of one byte per character, as prepare_text() would. Only reads the
// object: threads other than the lock's holder run this while it holds the
// lock for them, so that nothing changes the texts meanwhile.
bool read_in_place(PyObject* text, ReadyText& ready, const BlanksObject* blanks) noexcept;

}  // namespace scanner
}  // namespace skorvel
