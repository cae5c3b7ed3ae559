#pragma once
// One dev session per project: a second `oakhollow dev` in the same folder
// would run the same Durable Objects and local databases in two runtimes at
// once. The session holds an exclusive lock (flock) on .oakhollow/dev.lock,
// which records its process id; the kernel drops the lock when the process
// ends, however it ends, so a stale file never blocks the next session.

#include <sys/types.h>

#include <string>

#include <utility>

#include "util/fd.hpp"
#include "util/result.hpp"

namespace devserver {

/// The lock file, relative to the project root.
constexpr const char* kSessionLockPath = ".oakhollow/dev.lock";

/// The held lock; released when destroyed.
class SessionLock {
public:
    SessionLock() = default;
    explicit SessionLock(util::Fd fd) : m_fd(std::move(fd)) {}

private:
    util::Fd m_fd;
};

/// Fails as lockSession does when another process holds the session lock
/// of the project in projectRoot; creates nothing (a project without
/// .oakhollow/ or its lock file has no session).
util::Result<void> checkNoSession(const std::string& projectRoot);

/// Takes the session lock of the project in projectRoot (whose .oakhollow/
/// must exist and must not be a link) and records pid in it. When another
/// process holds it, fails with "another oakhollow dev (process <pid>) is
/// running in this project: stop it first (Ctrl+C in its terminal, or kill
/// <pid>)"; the pid is the one the holder recorded.
util::Result<SessionLock> lockSession(const std::string& projectRoot, pid_t pid);

}  // namespace devserver
