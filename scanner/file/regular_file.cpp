/*
 * Opens files, refusing all but regular ones, and turns errno into the exception callers see. The
 * type is checked by path before the open and again on the descriptor, as the path may name
 * something else by then.
 */
#include "scanner/file/regular_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "scanner/file/errors.hpp"

namespace skorvel {
namespace scanner {
namespace file {

void system_error(const std::string& path, const char* doing) {
    // Copied first, since building the strings may change errno.
    const int e = errno;
    throw FileError(FileError::Kind::os, e, path, std::string(doing) + ": " + std::strerror(e));
}

namespace {

[[noreturn]] void not_regular(const std::string& path, mode_t mode) {
    errno = S_ISDIR(mode) ? EISDIR : EINVAL;
    system_error(path, "not a regular file");
}

}  // namespace

int open_regular(const std::string& path, int flags, unsigned mode) {
    struct stat st;
    // Looked at first: opening a FIFO would wait for its other end.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) not_regular(path, st.st_mode);
    // O_NONBLOCK keeps the open from waiting on a FIFO that has just taken the path's place; it is
    // cleared once the type is known.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, static_cast<mode_t>(mode));
    if (fd < 0) system_error(path, (flags & O_CREAT) != 0 ? "cannot create" : "cannot open");
    Descriptor d{fd};
    if (::fstat(fd, &st) != 0) system_error(path, "cannot stat");
    if (!S_ISREG(st.st_mode)) not_regular(path, st.st_mode);
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) system_error(path, "cannot open");
    // Until here a throw closes the descriptor through d; now the caller owns it.
    d.fd = -1;
    return fd;
}

Descriptor::~Descriptor() {
    if (fd >= 0) ::close(fd);
}

}  // namespace file
}  // namespace scanner
}  // namespace skorvel
