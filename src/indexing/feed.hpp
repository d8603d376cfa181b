// What the two feeders share.
#pragma once
#include <Python.h>

namespace skorvel {

// One item: the filter's `add` (found on the filter for every item, so that
// overrides are honoured), the count raised, and a progress message through
// logging every 100000 items. 0, or -1 with an exception set.
int feed_one(PyObject* filter, PyObject* item, unsigned long long& n);

}  // namespace skorvel
