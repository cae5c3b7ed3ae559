/*
 * Gives Fd its close, opens child output pipes and writes whole buffers. openOutputPipe returns
 * errno as a value because the Fd destructors closing half-made ends may overwrite errno;
 * outputPipe then sets it for the caller.
 */
#include "util/fd.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <utility>

namespace util {

bool Fd::close() {
    if (m_fd < 0) return true;
    const int fd = release();
    return ::close(fd) == 0;
}

namespace {

// The pipe's ends, or the errno of what failed (the ends made so far are
// closed by then).
int openOutputPipe(Fd& readEnd, Fd& writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    Fd ends[2] = {Fd(fds[0]), Fd(fds[1])};
    for (Fd& end : ends) {
        if (end.get() > 2) continue;
        // A low end is duplicated to the lowest free number from 3; the move assignment closes the
        // original.
        Fd moved(::fcntl(end.get(), F_DUPFD_CLOEXEC, 3));
        if (!moved) return errno;
        end = std::move(moved);
    }
    if (::fcntl(ends[0].get(), F_SETFL, O_NONBLOCK) != 0) return errno;
    readEnd = std::move(ends[0]);
    writeEnd = std::move(ends[1]);
    return 0;
}

}  // namespace

bool outputPipe(Fd& readEnd, Fd& writeEnd) {
    const int error = openOutputPipe(readEnd, writeEnd);
    errno = error;
    return error == 0;
}

bool writeAll(int fd, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A partial write advances done and the loop writes the rest.
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace util
