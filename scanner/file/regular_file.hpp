// Opening the files the gazetteer file code reads and writes: regular
// files only, since they are mapped or read back whole. A FIFO or device
// is refused before anything waits on it or writes to it.
#pragma once
#include <string>

namespace skorvel {
namespace scanner {
namespace file {

// A descriptor of the regular file at `path` opened with `flags` (O_CLOEXEC
// added; O_CREAT makes it with `mode`); throws FileError (OSError) when it
// cannot be opened or is no regular file.
int open_regular(const std::string& path, int flags, unsigned mode = 0);

// Closes the descriptor when it goes.
struct Descriptor {
    int fd;
    ~Descriptor();
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

}  // namespace file
}  // namespace scanner
}  // namespace skorvel
