#pragma once
// Keeps account of every process a dev server started, so that shutting the
// servers down leaves nothing behind: killing a server's process group ends
// its node and workerd children, and any descendant that moved into a group
// or session of its own is found through /proc and ended too.

#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace devserver {

/// One process as /proc/<pid>/stat describes it.
struct ProcessInfo {
    pid_t pid = 0;
    pid_t ppid = 0;
    pid_t pgid = 0;
    char state = '?';             ///< 'Z' for a zombie
    std::uint64_t startTime = 0;  ///< clock ticks after boot; tells a reused pid apart
};

/// Reads /proc/<pid>/stat; false when the process is gone.
bool readProcessInfo(pid_t pid, ProcessInfo& info);

/// Every live process that descends from root (not root itself), found by
/// walking parent ids over /proc.
std::vector<ProcessInfo> descendantsOf(pid_t root);

/// The servers of one dev session and what they have started.
class ServerProcesses {
public:
    /// Adds a server; pid leads its own process group. The server stays its
    /// owner's child: nothing here reaps it.
    void add(pid_t pid);
    /// Drops a server before its owner reaps it (its pid may then be
    /// reused); what it started stays recorded and is still ended by killAll.
    void forget(pid_t pid);
    /// Records the current descendants of every server (call it now and then:
    /// a process that leaves its parent is only found while it has one).
    void refresh();
    /// Sends SIGKILL to every server's process group, then to every recorded
    /// descendant still alive (and to the group it leads, if any). Waits at
    /// most `grace` for them to be gone (a server that is a zombie counts as
    /// gone), so ports are free on return, and forgets the descendants that
    /// are gone (calling it twice is safe).
    void killAll(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
    std::size_t size() const { return m_servers.size(); }

private:
    std::vector<pid_t> m_servers;
    std::map<pid_t, ProcessInfo> m_recorded;
};

}  // namespace devserver
