// Runs every TEST (or those whose name holds the first argument) and ends
// with "N passed, N failed"; exits 1 when any failed.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "tests/native/support/check.hpp"
#include "tests/native/support/core.hpp"

namespace native_tests {

namespace {
int failures_in_case = 0;
}

// Built on the first call, so Register objects can add cases while statics are still being set up,
// whatever order the source files come in.
std::vector<Case>& cases() {
    static std::vector<Case> all;
    return all;
}

void failed(const char* file, int line, const std::string& what) {
    ++failures_in_case;
    // Past the twentieth failure of a case the lines stop but the count goes on, so the FAILED
    // line still has the full number.
    if (failures_in_case <= 20) std::printf("  %s:%d: %s\n", file, line, what.c_str());
}

}  // namespace native_tests

int main(int argc, char** argv) {
    using namespace native_tests;
    const char* only = argc > 1 ? argv[1] : nullptr;
    use_host_latin1_tables();
    int passed = 0, failed_cases = 0;
    for (const Case& c : cases()) {
        if (only != nullptr && std::strstr(c.name, only) == nullptr) continue;
        failures_in_case = 0;
        try {
            c.run();
        } catch (const std::exception& e) {
            // Counted as one more failure of this case, whose remaining checks are skipped; the
            // next case still runs.
            native_tests::failed(__FILE__, __LINE__, std::string("uncaught exception: ") + e.what());
        }
        if (failures_in_case == 0) {
            ++passed;
        } else {
            ++failed_cases;
            std::printf("FAILED %s (%d checks)\n", c.name, failures_in_case);
        }
    }
    std::printf("%d passed, %d failed\n", passed, failed_cases);
    // A filter that matches no name runs nothing and must not look like success: "0 passed, 0
    // failed" exits 1.
    return failed_cases == 0 && passed > 0 ? 0 : 1;
}
