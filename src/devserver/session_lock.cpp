/*
 * Allows one dev session per project through a non-blocking flock on .oakhollow/dev.lock.
 * lockSession takes the lock exclusively and writes the caller's pid into the file; checkNoSession
 * only probes with a shared lock and creates nothing. Both open the folder, then the file relative
 * to it, with O_NOFOLLOW. A held lock is reported through heldBy, which quotes the recorded pid
 * when the file's text reads as one.
 */
#include "devserver/session_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <cerrno>

#include "util/files.hpp"
#include "util/strings.hpp"

namespace devserver {
namespace {

// The process id the holder wrote, when it reads as one.
std::string recordedPid(int fd) {
    char buf[32] = {};
    // Reads at most 31 bytes so the buffer keeps its terminating zero. A file that is still empty
    // gives no pid.
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return "";
    std::string text = util::trim(std::string(buf, static_cast<std::size_t>(n)));
    // Accepts up to ten digits after trimming, so "4321\n" gives "4321". Anything else falls back
    // to the message without a pid.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return "";
    return text;
}

// The refusal when another process holds the lock on fd.
util::Error heldBy(int fd) {
    const std::string holder = recordedPid(fd);
    if (holder.empty()) return util::Error("another oakhollow dev is running in this project: stop it first");
    return util::Error("another oakhollow dev (process " + holder +
                       ") is running in this project: stop it first (Ctrl+C in its terminal, or kill " + holder + ")");
}

}  // namespace

util::Result<void> checkNoSession(const std::string& projectRoot) {
    const std::string dir = util::joinPath(projectRoot, ".oakhollow");
    util::Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A missing folder or lock file means no session has locked here, so there is nothing to
    // refuse.
    if (!dirFd) return util::ok();
    util::Fd fd(::openat(dirFd.get(), "dev.lock", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return util::ok();
    // A shared lock conflicts only with an exclusive holder. When the probe succeeds, the lock is
    // released as fd closes on return. Errors other than EWOULDBLOCK are not treated as a refusal.
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) return util::fail(heldBy(fd.get()));
    return util::ok();
}

util::Result<SessionLock> lockSession(const std::string& projectRoot, pid_t pid) {
    const std::string dir = util::joinPath(projectRoot, ".oakhollow");
    // Neither the folder nor the file may lead elsewhere through a link.
    util::Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dirFd) return util::fail("cannot lock the dev session: " + util::osError("open", dir, errno));
    util::Fd fd(::openat(dirFd.get(), "dev.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return util::fail("cannot lock the dev session: " + util::osError("open", kSessionLockPath, errno));
    // LOCK_NB makes a second session fail at once instead of waiting for the first to end.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            return util::fail("cannot lock the dev session: " + util::osError("flock", kSessionLockPath, errno));
        }
        return util::fail(heldBy(fd.get()));
    }
    const std::string text = std::to_string(pid) + "\n";
    // Truncating first keeps bytes of a longer pid written earlier from trailing the new one,
    // which would stop it reading as a pid.
    if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), text.data(), text.size(), 0) < 0) {
        return util::fail("cannot lock the dev session: " + util::osError("write", kSessionLockPath, errno));
    }
    // The lock lasts as long as the returned SessionLock owns fd. Destroying it closes the
    // descriptor, and the kernel drops the lock.
    return SessionLock(std::move(fd));
}

}  // namespace devserver
