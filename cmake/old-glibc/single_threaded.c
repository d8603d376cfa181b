/* The flag sys/single_threaded.h declares, for the headers compiled here and
   for the static libstdc++ objects built against a newer glibc. Hidden: each
   module has its own, and never claims to be single-threaded. */
__attribute__((visibility("hidden"))) char __libc_single_threaded = 0;
