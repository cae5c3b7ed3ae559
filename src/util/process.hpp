#pragma once
// The one way to run child processes: an argument vector (never a shell
// string unless running a shell is the job), a working directory, an
// environment with appended entries where the last value of a name wins,
// streams inherited, captured, fed or closed, and an optional process group.

#include <sys/types.h>
#include <functional>
#include <string>
#include <vector>

#include "util/fd.hpp"
#include "util/result.hpp"

namespace util {

enum class Stream {
    Inherit,  ///< share the CLI's own stream
    Capture,  ///< collect into ProcessResult (stdout/stderr only)
    Null,     ///< /dev/null: empty input, discarded output
    Feed,     ///< stdin only: write Invocation::input, then close
    Fd,       ///< stdout/stderr only: write into Invocation::outputFd
};

/// Inherit: the CLI's process group. New: a group of its own (pgid = pid).
/// NewSession: a session of its own, which also leads a new group; the
/// scheduler then shares CPU time out to it as to any other session.
enum class ProcessGroup { Inherit, New, NewSession };

struct Invocation {
    /// argv[0] is searched on PATH unless it contains '/'.
    std::vector<std::string> argv;
    /// Working directory; empty keeps the CLI's.
    std::string dir;
    /// "NAME=value" entries added after the CLI's environment; a name given
    /// again overrides the earlier value.
    std::vector<std::string> extraEnv;
    Stream in = Stream::Inherit;
    Stream out = Stream::Inherit;
    Stream err = Stream::Inherit;
    std::string input;  ///< with in == Stream::Feed
    int outputFd = -1;  ///< with out or err == Stream::Fd: where they write (the caller keeps it)
    ProcessGroup group = ProcessGroup::Inherit;
};

struct ProcessResult {
    int exitCode = 0;    ///< exit status, or -1 when killed by a signal
    int termSignal = 0;  ///< the signal that ended it, else 0
    std::string out;     ///< captured standard output
    std::string err;     ///< captured standard error
    /// Bytes of Invocation::input the child's standard input never took (it
    /// closed it or ended first); 0 when all of it was written.
    std::size_t inputUnwritten = 0;
    bool success() const { return exitCode == 0 && termSignal == 0; }
    /// "exit status N" or "signal: killed", as Go's exec reports it.
    std::string describe() const;
};

/// The result of a child as waitpid's status word tells it (exit code or
/// signal; nothing captured).
ProcessResult resultOfWaitStatus(int status);

/// A started child that the caller owns. One that goes out of scope while
/// still unwaited is killed (its whole group when it leads one) and reaped,
/// so no child outlives the object that started it.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(pid_t pid, ProcessGroup group) : m_pid(pid), m_group(group) {}
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    /// The child's process id (still given after wait()).
    pid_t pid() const { return m_pid; }
    /// True while a child is owned and has not been reaped by wait().
    bool running() const { return m_pid > 0 && !m_reaped; }
    /// True once the child has ended, without reaping it: until wait() its
    /// pid (and the group it led) cannot be taken by another process, so the
    /// group can still be signalled safely.
    bool ended() const;
    /// A descriptor that polls readable once the child has ended, for a poll
    /// loop that wakes on the end instead of looking now and then; -1 when
    /// the system offers none (then look with ended()). Opened on first use,
    /// owned here and closed when the child is reaped.
    int exitFd();
    /// Waits for the child to end (Capture streams are not available here).
    Result<ProcessResult> wait();
    /// Sends sig to the child's process group (-pid). Errors are ignored.
    void signalGroup(int sig) const;
    /// Sends sig to the child alone.
    void signal(int sig) const;

private:
    pid_t m_pid = -1;
    ProcessGroup m_group = ProcessGroup::Inherit;
    bool m_reaped = false;
    Fd m_exitFd;
    bool m_exitFdTried = false;
};

/// The environment a child gets: the CLI's environment with extra appended,
/// where a later entry replaces an earlier one of the same name in place.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra);

/// Runs the child to its end. A child that cannot be started gives an error
/// such as `exec: "node": executable file not found in $PATH`; a non-zero
/// exit is not an error here (see ProcessResult::success).
Result<ProcessResult> runProcess(const Invocation& invocation);

/// Decides whether runToSuccess keeps the end of a child's standard error
/// for a diagnosis of its failure (asked each time it matters, so start-up
/// pays nothing).
void setErrorTailPolicy(std::function<bool()> keep);

/// Runs the child with its standard error passed through this process as it
/// comes (standard output stays what the invocation says), and puts the last
/// lines of that standard error in tail.
Result<ProcessResult> runKeepingErrorTail(const Invocation& invocation, std::string& tail);

/// Runs the child to its end and treats a failed start or an unsuccessful
/// end as the error (e.g. "exit status 1"), the way toolchain steps are judged.
/// When the error-tail policy says so and the child's standard error is
/// inherited, the error carries its last lines (util::Error::output).
/// Input the child did not take all of is an error too, whatever its exit
/// status ("wrote 3 of 10 bytes to standard input"): what it was given was
/// not what it acted on.
Result<void> runToSuccess(const Invocation& invocation);

/// Starts the child without waiting. Capture is not allowed for its streams.
/// Every child starts with an empty signal mask and default dispositions
/// (SIGPIPE included), except signals that were ignored when this process
/// started (SIGHUP under nohup): those stay ignored for the child too.
Result<ChildProcess> startProcess(const Invocation& invocation);

}  // namespace util
