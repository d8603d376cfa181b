// Allocation faults on demand, for the tests of the scanner's error paths.
// Compiled in only with -DSKORVEL_FAULT_INJECTION=ON (never in wheels);
// elsewhere every call here is empty.
//
// Every place where the scanning code allocates calls allocation_point()
// first. Once armed (skorvel_scanner._fail_allocation(n, where), a module
// function of that build only), the n-th such point reached on a thread of
// that kind throws std::bad_alloc (or another C++ error), once.
#pragma once

namespace skorvel {
namespace scanner {
namespace faults {

#ifdef SKORVEL_FAULT_INJECTION
// Marks the calling thread as a batch's helper thread (or not).
void on_helper_thread(bool helper) noexcept;
// Throws when this is the armed point.
void allocation_point();
#else
inline void on_helper_thread(bool) noexcept {}
inline void allocation_point() noexcept {}
#endif

}  // namespace faults
}  // namespace scanner
}  // namespace skorvel
