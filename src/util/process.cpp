/*
 * Starts child processes with posix_spawn. It either runs them to the end or hands back a
 * ChildProcess that owns the pid. spawn resolves the program against the child's own PATH and sets
 * up the streams, signal dispositions, directory and process group. runProcess then pumps the
 * pipes and waits, runKeepingErrorTail relays standard error while keeping its tail, and
 * runToSuccess turns a failed run into an Error. A ChildProcess dropped while its child still runs
 * kills it, or its group, and reaps it.
 */
#include "util/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "util/fd.hpp"
#include "util/files.hpp"
#include "util/output.hpp"
#include "util/strings.hpp"

// The parent's environment, read by childEnvironment as the base for every child.
extern char** environ;

namespace util {

namespace {

// The two ends of a pipe, each closed when it goes out of scope.
struct Pipe {
    Fd read;
    Fd write;
    bool open() {
        int fds[2];
        // O_CLOEXEC keeps the parent's ends out of every other child. dup2 in the file actions
        // creates the child's 0, 1 or 2 without that flag, so only those survive the exec.
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read = Fd(fds[0]);
        write = Fd(fds[1]);
        return true;
    }
};

class SpawnFileActions {
public:
    // A failed init is remembered, so destroy runs only on an initialised object.
    SpawnFileActions() { m_ready = posix_spawn_file_actions_init(&m_actions) == 0; }
    ~SpawnFileActions() {
        if (m_ready) posix_spawn_file_actions_destroy(&m_actions);
    }
    // Copying is deleted so the object is destroyed exactly once.
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    bool ready() const { return m_ready; }
    posix_spawn_file_actions_t* get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions{};
    bool m_ready = false;
};

class SpawnAttr {
public:
    SpawnAttr() { m_ready = posix_spawnattr_init(&m_attr) == 0; }
    ~SpawnAttr() {
        if (m_ready) posix_spawnattr_destroy(&m_attr);
    }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    bool ready() const { return m_ready; }
    posix_spawnattr_t* get() { return &m_attr; }

private:
    posix_spawnattr_t m_attr{};
    bool m_ready = false;
};

// The signals that were ignored when this process started, noted before
// main runs and before anything here could change a disposition. A child
// inherits them ignored, the way nohup and shells mean it.
sigset_t noteIgnoredAtStart() {
    sigset_t ignored;
    sigemptyset(&ignored);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction current {};
        // Passing nullptr as the new action only reads the disposition and changes nothing.
        if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) sigaddset(&ignored, sig);
    }
    return ignored;
}
const sigset_t g_ignoredAtStart = noteIgnoredAtStart();

// Every signal a child gets at its default disposition: all that can be
// set, less those ignored at start. A parent that ignores SIGPIPE or handles
// SIGINT must not pass that on.
sigset_t childDefaults() {
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig = 1; sig < NSIG; ++sig) {
        // SIGKILL and SIGSTOP cannot have a disposition set, and signals ignored at start stay
        // ignored in the child.
        if (sig == SIGKILL || sig == SIGSTOP || sigismember(&g_ignoredAtStart, sig) == 1) continue;
        // Signals the C library keeps for itself are refused here; skip them.
        (void)sigaddset(&defaults, sig);
    }
    return defaults;
}

std::string envName(const std::string& entry) {
    auto eq = entry.find('=');
    // An entry without '=' is a name in full.
    return eq == std::string::npos ? entry : entry.substr(0, eq);
}

std::string pathOfEnv(const std::vector<std::string>& env) {
    // Searching from the end makes the last PATH entry win when the environment holds several.
    for (auto it = env.rbegin(); it != env.rend(); ++it) {
        if (startsWith(*it, "PATH=")) return it->substr(5);
    }
    return "";
}

std::string lookPathIn(const std::string& name, const std::string& pathVar) {
    // A name with a slash is used as given, without a search; whether it exists is left to
    // posix_spawn.
    if (name.find('/') != std::string::npos) return name;
    for (auto& dir : split(pathVar, ":")) {
        // An empty PATH element means the current directory. A candidate must be a regular file,
        // stat following links, and executable.
        std::string candidate = joinPath(dir.empty() ? "." : dir, name);
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

struct Spawned {
    pid_t pid = -1;
    Fd in;   // write end when feeding
    Fd out;  // read end when capturing
    Fd err;
};

// allowCapture is true only for runProcess, the one caller that drains the capture pipes.
Result<Spawned> spawn(const Invocation& invocation, bool allowCapture) {
    if (invocation.argv.empty()) return fail("exec: no command");
    auto env = childEnvironment(invocation.extraEnv);
    std::string program = lookPathIn(invocation.argv[0], pathOfEnv(env));
    if (program.empty()) {
        return fail("exec: " + quote(invocation.argv[0]) + ": executable file not found in $PATH");
    }
    // startProcess drops Spawned's output ends, so capturing there would lose the output and could
    // block the child.
    if (!allowCapture && (invocation.out == Stream::Capture || invocation.err == Stream::Capture)) {
        return fail("exec: captured output needs runProcess");
    }

    auto setupFailed = [](const char* what, int rc) {
        return fail(std::string("exec: ") + what + ": " + osReason(rc));
    };
    SpawnFileActions actions;
    if (!actions.ready()) return setupFailed("file actions", ENOMEM);
    Pipe inPipe, outPipe, errPipe;
    // Returns 0 or an errno value. The child gets a pipe's read end on standard input and its
    // write end on standard output or error. Stream::Fd is valid only for an output with outputFd
    // >= 0.
    auto setup = [&](Stream mode, int target, Pipe& pipe, bool isInput) -> int {
        switch (mode) {
            case Stream::Inherit: return 0;
            case Stream::Null:
                return posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null",
                                                        isInput ? O_RDONLY : O_WRONLY, 0);
            case Stream::Fd:
                if (isInput || invocation.outputFd < 0) return EINVAL;
                return posix_spawn_file_actions_adddup2(actions.get(), invocation.outputFd, target);
            case Stream::Capture:
            case Stream::Feed:
                if (!pipe.open()) return errno;
                return posix_spawn_file_actions_adddup2(actions.get(), isInput ? pipe.read.get() : pipe.write.get(),
                                                        target);
        }
        return EINVAL;
    };
    for (auto [mode, target, pipe, isInput] : {std::tuple<Stream, int, Pipe*, bool>{invocation.in, 0, &inPipe, true},
                                               {invocation.out, 1, &outPipe, false},
                                               {invocation.err, 2, &errPipe, false}}) {
        if (int rc = setup(mode, target, *pipe, isInput); rc != 0) return setupFailed("stream setup", rc);
    }
    if (!invocation.dir.empty()) {
        // The directory change happens in the child before the exec.
        if (int rc = posix_spawn_file_actions_addchdir_np(actions.get(), invocation.dir.c_str()); rc != 0) {
            return setupFailed("chdir setup", rc);
        }
    }

    SpawnAttr attr;
    if (!attr.ready()) return setupFailed("attributes", ENOMEM);
    // SETSIGMASK with the empty set starts the child with no signals blocked, whatever this thread
    // blocks. SETSIGDEF resets every signal in defaults.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t empty;
    sigemptyset(&empty);
    const sigset_t defaults = childDefaults();
    if (int rc = posix_spawnattr_setsigmask(attr.get(), &empty); rc != 0) return setupFailed("signal mask", rc);
    if (int rc = posix_spawnattr_setsigdefault(attr.get(), &defaults); rc != 0) {
        return setupFailed("signal defaults", rc);
    }
    if (invocation.group == ProcessGroup::New) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 makes the child's pid its group id, which signalGroup and the destructor rely
        // on.
        if (int rc = posix_spawnattr_setpgroup(attr.get(), 0); rc != 0) return setupFailed("process group", rc);
    } else if (invocation.group == ProcessGroup::NewSession) {
        flags |= POSIX_SPAWN_SETSID;
    }
    if (int rc = posix_spawnattr_setflags(attr.get(), flags); rc != 0) return setupFailed("flags", rc);

    std::vector<char*> argv;
    argv.reserve(invocation.argv.size() + 1);
    // posix_spawn takes char* const[]. The strings live in invocation and env until the call
    // returns.
    for (auto& a : invocation.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    // Checked in the parent so a missing directory gets this message and not the spawn's errno
    // text.
    if (!invocation.dir.empty() && !isDirectory(invocation.dir)) {
        return fail("chdir " + invocation.dir + ": no such file or directory");
    }
    Spawned s;
    // posix_spawn, not posix_spawnp, because the search was already done against the child's PATH.
    int rc = posix_spawn(&s.pid, program.c_str(), actions.get(), attr.get(), argv.data(), envp.data());
    if (rc != 0) return fail("fork/exec " + program + ": " + osReason(rc));
    // The child's ends close here with the pipes; ours are handed on.
    if (invocation.in == Stream::Feed) s.in = std::move(inPipe.write);
    if (invocation.out == Stream::Capture) s.out = std::move(outPipe.read);
    if (invocation.err == Stream::Capture) s.err = std::move(errPipe.read);
    return s;
}

Result<int> waitPid(pid_t pid) {
    int status = 0;
    // Retries when a signal interrupts the wait.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail("wait: " + osReason(errno));
    }
    return status;
}

// Feeds stdin and drains stdout/stderr together so no pipe fills up and
// blocks the child.
std::size_t pump(Spawned& s, const std::string& input, std::string& out, std::string& err) {
    std::size_t written = 0;
    // Noted before the close below: only a fed child reports unwritten bytes.
    const bool feeds = static_cast<bool>(s.in);
    // Empty input is closed at once, so the child sees the end of its input straight away.
    if (s.in && input.empty()) s.in.close();
    // Non-blocking, so a write into a full pipe returns instead of stalling while the child's
    // output pipes fill.
    if (s.in) ::fcntl(s.in.get(), F_SETFL, O_NONBLOCK);
    char buf[65536];
    while (s.in || s.out || s.err) {
        std::vector<pollfd> fds;
        if (s.in) fds.push_back({s.in.get(), POLLOUT, 0});
        if (s.out) fds.push_back({s.out.get(), POLLIN, 0});
        if (s.err) fds.push_back({s.err.get(), POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (auto& p : fds) {
            if (!p.revents) continue;
            if (p.fd == s.in.get()) {
                ssize_t n = ::write(p.fd, input.data() + written, input.size() - written);
                if (n > 0) written += static_cast<std::size_t>(n);
                // EAGAIN means the pipe is full; the rest is tried on a later poll.
                if (n < 0 && errno == EAGAIN) continue;
                // Closing after the last byte gives the child end of input. Any other error also
                // closes it and leaves the rest unwritten.
                if (n < 0 || written == input.size()) s.in.close();
                continue;
            }
            // A hang-up without data reads 0 and closes that stream.
            Fd& fd = (p.fd == s.out.get()) ? s.out : s.err;
            std::string& sink = (p.fd == s.out.get()) ? out : err;
            ssize_t n = ::read(p.fd, buf, sizeof buf);
            if (n > 0) {
                sink.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                fd.close();
            }
        }
    }
    // For example, 100 bytes of input with 60 written gives 40.
    return feeds ? input.size() - written : 0;
}

}  // namespace

ProcessResult resultOfWaitStatus(int status) {
    ProcessResult r;
    if (WIFEXITED(status)) {
        r.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // exitCode -1 marks a death by signal, and termSignal holds which signal.
        r.exitCode = -1;
        r.termSignal = WTERMSIG(status);
    }
    return r;
}

std::string ProcessResult::describe() const {
    if (termSignal == SIGKILL) return "signal: killed";
    if (termSignal != 0) return "signal: " + std::string(strsignal(termSignal));
    return "exit status " + std::to_string(exitCode);
}

// Each extra entry overrides by name. The first match is replaced in place, later matches are
// cleared and dropped, and an unmatched entry is appended. For example, PATH=/a twice plus an
// extra PATH=/b leaves one PATH=/b where the first stood. A later extra entry with the same name
// wins over an earlier one.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    for (auto& entry : extra) {
        std::string name = envName(entry);
        bool replaced = false;
        for (auto& existing : env) {
            if (envName(existing) == name) {
                if (!replaced) {
                    existing = entry;
                    replaced = true;
                } else {
                    existing.clear();
                }
            }
        }
        if (!replaced) env.push_back(entry);
    }
    std::vector<std::string> cleaned;
    for (auto& e : env) {
        if (!e.empty()) cleaned.push_back(std::move(e));
    }
    return cleaned;
}

Result<ProcessResult> runProcess(const Invocation& invocation) {
    auto spawned = spawn(invocation, true);
    if (!spawned) return fail(spawned.error());
    std::string out, err;
    // Pumping must end before waitPid, or a child blocked on a full pipe would never exit.
    const std::size_t unwritten = pump(*spawned, invocation.input, out, err);
    auto status = waitPid(spawned->pid);
    if (!status) return fail(status.error());
    auto result = resultOfWaitStatus(*status);
    result.inputUnwritten = unwritten;
    result.out = std::move(out);
    result.err = std::move(err);
    return result;
}

namespace {

std::function<bool()>& errorTailPolicy() {
    // A function-local static, empty until setErrorTailPolicy is called.
    static std::function<bool()> policy;
    return policy;
}

bool keepErrorTails() {
    // No policy set means no tails are kept.
    return errorTailPolicy() && errorTailPolicy()();
}

}  // namespace

void setErrorTailPolicy(std::function<bool()> keep) {
    errorTailPolicy() = std::move(keep);
}

Result<ProcessResult> runKeepingErrorTail(const Invocation& invocation, std::string& tail) {
    // seen grows to twice kKeptBytes, 128 KiB, before it is cut back to its last 64 KiB, so
    // trimming is rare.
    constexpr std::size_t kKeptBytes = std::size_t{64} * 1024;
    constexpr std::size_t kTailLines = 40;
    int fds[2];
    // Without a pipe the run goes on untouched and tail stays empty.
    if (::pipe2(fds, O_CLOEXEC) != 0) return runProcess(invocation);
    Fd readEnd(fds[0]);
    Fd writeEnd(fds[1]);
    Invocation child = invocation;
    // The child's standard error goes to the pipe through outputFd, which is why runToSuccess
    // keeps out off Stream::Fd.
    child.err = Stream::Fd;
    child.outputFd = writeEnd.get();
    auto started = startProcess(child);
    // The parent's write end is closed before the check, so read sees end of file once the child's
    // copies close.
    writeEnd.close();
    if (!started) return fail(started.error());
    std::string seen;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const std::string chunk(buf, static_cast<std::size_t>(n));
        // Relayed as it arrives, so the user sees the errors live while the tail is kept.
        relayErr(chunk);
        seen += chunk;
        if (seen.size() > 2 * kKeptBytes) seen.erase(0, seen.size() - kKeptBytes);
    }
    auto waited = started->wait();
    tail = lastLines(seen, kTailLines, 4096);
    return waited;
}

Result<void> runToSuccess(const Invocation& invocation) {
    // Only a child that ends by itself and writes its errors to ours can be
    // watched this way; one fed input or writing elsewhere runs as it is.
    const bool keepTail = invocation.err == Stream::Inherit && invocation.out != Stream::Fd &&
                          invocation.in != Stream::Feed && keepErrorTails();
    std::string tail;
    auto result = keepTail ? runKeepingErrorTail(invocation, tail) : runProcess(invocation);
    if (!result) return fail(result.error());
    // tail is empty when it was not kept.
    if (!result->success()) return fail(Error(result->describe()).withOutput(tail));
    if (result->inputUnwritten > 0) {
        const std::size_t total = invocation.input.size();
        // For example, 100 bytes of input with 40 unwritten gives "wrote 60 of 100 bytes to
        // standard input".
        return fail("wrote " + std::to_string(total - result->inputUnwritten) + " of " + std::to_string(total) +
                    " bytes to standard input");
    }
    return ok();
}

Result<ChildProcess> startProcess(const Invocation& invocation) {
    auto spawned = spawn(invocation, false);
    if (!spawned) return fail(spawned.error());
    if (spawned->in && !invocation.input.empty()) {
        // Feeding a started child: write what fits; the pipe closes with
        // spawned, so the child sees the end of its input.
        ssize_t n = ::write(spawned->in.get(), invocation.input.data(), invocation.input.size());
        (void)n;
    }
    // The child's input pipe, if any, closes as spawned goes out of scope.
    return ChildProcess(spawned->pid, invocation.group);
}

ChildProcess::~ChildProcess() {
    // A moved-from object has pid -1 and does nothing.
    if (m_pid <= 0 || m_reaped) return;
    // Someone may have reaped the child by its pid already (ECHILD): then
    // the pid is no longer ours to signal.
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(m_pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    // A result of 0 means still running. A pid means it was just reaped, and an error means the
    // pid is gone; in both cases there is nothing to kill.
    if (r != 0) return;
    // A new session leads a new group too.
    ::kill(m_group == ProcessGroup::Inherit ? m_pid : -m_pid, SIGKILL);
    (void)waitPid(m_pid);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(other.m_pid),
      m_group(other.m_group),
      m_reaped(other.m_reaped),
      m_exitFd(std::move(other.m_exitFd)),
      m_exitFdTried(other.m_exitFdTried) {
    // The source's destructor then leaves the child alone.
    other.m_pid = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // old takes over the previous child and kills and reaps it when the block ends.
        ChildProcess old(std::move(*this));
        m_pid = other.m_pid;
        m_group = other.m_group;
        m_reaped = other.m_reaped;
        m_exitFd = std::move(other.m_exitFd);
        m_exitFdTried = other.m_exitFdTried;
        other.m_pid = -1;
    }
    return *this;
}

bool ChildProcess::ended() const {
    if (!running()) return false;
    siginfo_t info{};
    int rc;
    do {
        // WNOWAIT leaves the child waitable so wait() can still reap it. WNOHANG returns at once
        // with si_pid 0 while the child runs.
        rc = ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    // ECHILD: reaped by someone else, so ended all the same.
    return rc != 0 || info.si_pid != 0;
}

Result<ProcessResult> ChildProcess::wait() {
    if (m_pid <= 0 || m_reaped) return fail("wait: no child");
    auto status = waitPid(m_pid);
    if (!status) return fail(status.error());
    // Marked so the destructor skips the child and a second wait fails.
    m_reaped = true;
    // The process descriptor is dropped together with the reaped pid.
    m_exitFd.close();
    return resultOfWaitStatus(*status);
}

int ChildProcess::exitFd() {
    if (!running()) return -1;
    if (!m_exitFdTried) {
        // pidfd_open is tried only once, and its result, -1 included, is returned from then on.
        // The descriptor becomes readable when the child ends.
        m_exitFdTried = true;
        // Close-on-exec; -1 before Linux 5.3.
        m_exitFd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0)));
    }
    return m_exitFd.get();
}

void ChildProcess::signalGroup(int sig) const {
    // A negative pid signals the whole group, which is the child's own only for ProcessGroup::New
    // or NewSession.
    if (running()) ::kill(-m_pid, sig);
}

void ChildProcess::signal(int sig) const {
    if (running()) ::kill(m_pid, sig);
}

}  // namespace util
