#pragma once
// The one owner of a POSIX file descriptor, and the one loop that writes a
// whole buffer to a descriptor.

#include <string_view>

namespace util {

/// Owns a file descriptor and closes it when it goes out of scope. Moving
/// hands the descriptor over; a default-made Fd owns nothing (-1).
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { close(); }
    Fd(Fd&& other) noexcept : m_fd(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            close();
            m_fd = other.release();
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    /// The descriptor, or -1 when none is owned.
    int get() const { return m_fd; }
    /// True when a descriptor is owned.
    explicit operator bool() const { return m_fd >= 0; }
    /// Closes the descriptor now; false (errno set) when close failed. The
    /// descriptor is given up either way, as close(2) must not be retried.
    bool close();

private:
    // Ownership only ever moves to another Fd.
    int release() {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }

    int m_fd = -1;
};

/// Opens a pipe for a child's output: both ends close on exec and sit above
/// the standard streams (with one of those closed, a pipe end could take its
/// number and be overwritten as the child's streams are set up), and the read
/// end does not block. False with errno set when it cannot be opened; the
/// ends are then left unset.
bool outputPipe(Fd& readEnd, Fd& writeEnd);

/// Writes all of data to fd, going on after interrupted and partial writes.
/// False with errno set when a write fails.
bool writeAll(int fd, std::string_view data);

}  // namespace util
