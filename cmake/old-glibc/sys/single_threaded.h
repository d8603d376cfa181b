/* Stands in for glibc's header (2.32 and newer) in the wheel build, which
   targets an older glibc. libstdc++ reads __libc_single_threaded to skip
   atomic reference counts; here it is the module's own flag, always 0, so
   every count is atomic (single_threaded.c defines it). */
#pragma once
#ifdef __cplusplus
extern "C"
#endif
    __attribute__((visibility("hidden"))) extern char __libc_single_threaded;
