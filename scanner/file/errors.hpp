// What the file code throws: the native side runs without the interpreter,
// so its failures carry their kind and message to the binding, which raises
// ValueError (a damaged or unsorted input) or OSError (the system's refusal).
#pragma once
#include <stdexcept>
#include <string>

namespace skorvel {
namespace scanner {
namespace file {

struct FileError : std::runtime_error {
    enum class Kind { value, os };
    Kind kind;
    int error_number;  // errno for Kind::os
    std::string path;

    FileError(Kind k, int errnum, std::string file, const std::string& message)
        : std::runtime_error(message), kind(k), error_number(errnum), path(std::move(file)) {}
};

// A ValueError naming the file.
[[noreturn]] inline void damaged(const std::string& path, const std::string& what) {
    throw FileError(FileError::Kind::value, 0, path, path + ": " + what);
}

// An OSError for the last system call, naming the file (regular_file.cpp).
[[noreturn]] void system_error(const std::string& path, const char* doing);

}  // namespace file
}  // namespace scanner
}  // namespace skorvel
