// The test binary's few macros: TEST registers a case, CHECK and CHECK_EQ
// note a failure and go on. main.cpp runs every case.
#pragma once
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace native_tests {

struct Case {
    const char* name;
    void (*run)();
};
std::vector<Case>& cases();
// Made as a static by TEST, so the case is in the list before main walks it. The name is kept as a
// pointer, which suits the string literal TEST passes.
struct Register {
    Register(const char* name, void (*run)()) { cases().push_back(Case{name, run}); }
};
void failed(const char* file, int line, const std::string& what);

// Works for types with a stream operator; std::string takes the overload below, which a plain call
// prefers to the template.
template <typename T>
std::string shown(const T& v) {
    std::ostringstream out;
    out << v;
    return out.str();
}
inline std::string shown(const std::string& v) {
    std::ostringstream out;
    out << '"';
    for (const char c : v) {
        // Where char is signed, a byte such as 0xC3 would be negative and fail the range test; as
        // unsigned it gives 0xC3 >> 4 = 12 and 0xC3 & 15 = 3, printed as \xc3.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f) {
            out << "\\x" << "0123456789abcdef"[u >> 4] << "0123456789abcdef"[u & 15];
        } else {
            out << c;
        }
    }
    out << '"';
    return out.str();
}

}  // namespace native_tests

// The function is declared first so that the static Register can take its address; the braces
// written after TEST(name) become its body. The name doubles as the text main's filter searches.
#define TEST(name)                                                         \
    static void name();                                                    \
    static const ::native_tests::Register register_##name(#name, name);   \
    static void name()

// The do/while makes the macro one statement, so it can stand before an else with its semicolon.
#define CHECK(cond)                                                                   \
    do {                                                                              \
        if (!(cond)) ::native_tests::failed(__FILE__, __LINE__, "CHECK(" #cond ")"); \
    } while (0)

// `where` says which row of a table failed.
#define CHECK_EQ_AT(a, b, where)                                                              \
    do {                                                                                      \
        const auto& check_a_ = (a);                                                           \
        const auto& check_b_ = (b);                                                           \
        if (!(check_a_ == check_b_)) {                                                        \
            ::native_tests::failed(__FILE__, __LINE__,                                        \
                                   std::string(#a " == " #b ": ") +                           \
                                       ::native_tests::shown(check_a_) + " != " +             \
                                       ::native_tests::shown(check_b_) + " at " + (where));  \
        }                                                                                     \
    } while (0)
#define CHECK_EQ(a, b) CHECK_EQ_AT(a, b, std::string("-"))
