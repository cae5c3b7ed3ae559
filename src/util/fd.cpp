#include "util/fd.hpp"

#include <unistd.h>
#include <cerrno>

namespace util {

bool Fd::close() {
    if (m_fd < 0) return true;
    const int fd = release();
    return ::close(fd) == 0;
}

bool writeAll(int fd, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace util
