/* Python.h of CPython 3.8 and older includes crypt.h, which the headers of
   the targeted glibc lack (libcrypt is a library of its own there). The
   modules call nothing of it, so nothing is declared. */
#pragma once
