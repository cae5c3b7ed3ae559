#pragma once
// Running a long-lived program (such as `oakhollow dev`) beside a test: its
// output goes to a log file the test can read while it runs, signals are
// sent to it alone, and whatever it left running can be found afterwards.

#include <sys/types.h>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "util/process.hpp"

namespace testsupport {

class BackgroundProcess {
public:
    /// Starts argv (argv[0] on PATH) in dir with env set on top of the test's
    /// environment, standard input empty, both output streams into one log,
    /// and a process group of its own (as a shell's foreground job would be).
    BackgroundProcess(const std::vector<std::string>& argv, const std::string& dir,
                      const std::map<std::string, std::string>& env);
    /// Kills the process if it still runs.
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    pid_t pid() const { return m_child.pid(); }
    bool started() const { return m_child.pid() > 0; }
    /// Everything written so far.
    std::string output() const;
    /// Polls the log until it contains text; false on timeout or exit.
    bool waitForOutput(const std::string& text, int timeoutMs);
    /// Sends sig to the process (not to its group).
    void signal(int sig) const;
    /// Waits for the end; the exit status, 128+signal when killed, or -1 on
    /// timeout.
    int wait(int timeoutMs);
    bool running();

private:
    util::ChildProcess m_child;
    int m_status = -1;
    std::string m_log;
};

/// HTTP GET http://127.0.0.1:port/path; status 0 when nothing answered.
struct HttpAnswer {
    int status = 0;
    std::string body;
};
HttpAnswer httpGet(int port, const std::string& path, int timeoutMs);

/// Polls until the port answers with status 200 or the time runs out.
HttpAnswer waitFor200(int port, const std::string& path, int timeoutMs);

/// True when port can be bound on 127.0.0.1 right now.
bool portIsFree(int port);

/// First of n consecutive loopback ports that were all free a moment ago.
int freePortRange(int n);

/// Live (non-zombie) processes whose working directory is dir or below it,
/// as "pid command" lines: what a dev session started in dir left running.
std::vector<std::string> processesWorkingIn(const std::string& dir);

/// Polls processesWorkingIn(dir) until it is empty; returns what is left.
std::vector<std::string> waitUntilNoProcessesIn(const std::string& dir, int timeoutMs);

/// The descriptors this process has open (the names under /proc/self/fd,
/// sorted numerically), to show that something left none of its own behind.
std::vector<int> openDescriptors();

/// True when pid is gone or a zombie.
bool processEnded(pid_t pid);

/// Polls condition every few milliseconds until it holds or timeoutMs has
/// passed; returns its last answer. The loaded test machine makes any fixed
/// sleep either too short or wasteful, so tests wait for what they need.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs);

}  // namespace testsupport
