#include "util/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "util/files.hpp"
#include "util/strings.hpp"

extern char** environ;

namespace util {

namespace {

struct Pipe {
    int fds[2] = {-1, -1};
    ~Pipe() { closeBoth(); }
    bool open() { return ::pipe2(fds, O_CLOEXEC) == 0; }
    void closeRead() { closeOne(0); }
    void closeWrite() { closeOne(1); }
    void closeBoth() {
        closeOne(0);
        closeOne(1);
    }
    void closeOne(int i) {
        if (fds[i] >= 0) ::close(fds[i]);
        fds[i] = -1;
    }
};

class SpawnFileActions {
public:
    SpawnFileActions() { posix_spawn_file_actions_init(&m_actions); }
    ~SpawnFileActions() { posix_spawn_file_actions_destroy(&m_actions); }
    posix_spawn_file_actions_t* get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions{};
};

class SpawnAttr {
public:
    SpawnAttr() { posix_spawnattr_init(&m_attr); }
    ~SpawnAttr() { posix_spawnattr_destroy(&m_attr); }
    posix_spawnattr_t* get() { return &m_attr; }

private:
    posix_spawnattr_t m_attr{};
};

std::string envName(const std::string& entry) {
    auto eq = entry.find('=');
    return eq == std::string::npos ? entry : entry.substr(0, eq);
}

std::string pathOfEnv(const std::vector<std::string>& env) {
    for (auto it = env.rbegin(); it != env.rend(); ++it) {
        if (startsWith(*it, "PATH=")) return it->substr(5);
    }
    return "";
}

std::string lookPathIn(const std::string& name, const std::string& pathVar) {
    if (name.find('/') != std::string::npos) return name;
    for (auto& dir : split(pathVar, ":")) {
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
    int inFd = -1;   // write end when feeding
    int outFd = -1;  // read end when capturing
    int errFd = -1;
};

Result<Spawned> spawn(const ProcessSpec& spec, bool allowCapture) {
    if (spec.argv.empty()) return fail("exec: no command");
    auto env = childEnvironment(spec.extraEnv);
    std::string program = lookPathIn(spec.argv[0], pathOfEnv(env));
    if (program.empty()) {
        return fail("exec: " + quote(spec.argv[0]) + ": executable file not found in $PATH");
    }
    if (!allowCapture && (spec.out == Stream::Capture || spec.err == Stream::Capture)) {
        return fail("exec: captured output needs runProcess");
    }

    SpawnFileActions actions;
    Pipe inPipe, outPipe, errPipe;
    auto setup = [&](Stream mode, int target, Pipe& pipe, bool isInput) -> bool {
        switch (mode) {
            case Stream::Inherit: return true;
            case Stream::Null:
                return posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null",
                                                        isInput ? O_RDONLY : O_WRONLY, 0) == 0;
            case Stream::Capture:
            case Stream::Feed:
                if (!pipe.open()) return false;
                return posix_spawn_file_actions_adddup2(actions.get(), pipe.fds[isInput ? 0 : 1], target) == 0;
        }
        return false;
    };
    if (!setup(spec.in, 0, inPipe, true) || !setup(spec.out, 1, outPipe, false) ||
        !setup(spec.err, 2, errPipe, false)) {
        return fail("exec: " + std::string(std::strerror(errno)));
    }
    if (!spec.dir.empty() && posix_spawn_file_actions_addchdir_np(actions.get(), spec.dir.c_str()) != 0) {
        return fail("exec: chdir setup failed");
    }

    SpawnAttr attr;
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(attr.get(), &empty);
    posix_spawnattr_setsigdefault(attr.get(), &defaults);
    if (spec.group == ProcessGroup::New) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(attr.get(), 0);
    } else if (spec.group == ProcessGroup::NewSession) {
        flags |= POSIX_SPAWN_SETSID;
    }
    posix_spawnattr_setflags(attr.get(), flags);

    std::vector<char*> argv;
    for (auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    if (!spec.dir.empty() && !isDirectory(spec.dir)) {
        return fail("chdir " + spec.dir + ": no such file or directory");
    }
    Spawned s;
    int rc = posix_spawn(&s.pid, program.c_str(), actions.get(), attr.get(), argv.data(), envp.data());
    if (rc != 0) {
        std::string r = std::strerror(rc);
        if (!r.empty()) r[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(r[0])));
        return fail("fork/exec " + program + ": " + r);
    }
    if (spec.in == Stream::Feed) {
        s.inFd = inPipe.fds[1];
        inPipe.fds[1] = -1;
    }
    if (spec.out == Stream::Capture) {
        s.outFd = outPipe.fds[0];
        outPipe.fds[0] = -1;
    }
    if (spec.err == Stream::Capture) {
        s.errFd = errPipe.fds[0];
        errPipe.fds[0] = -1;
    }
    return s;
}

ProcessResult statusToResult(int status) {
    ProcessResult r;
    if (WIFEXITED(status)) {
        r.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.exitCode = -1;
        r.termSignal = WTERMSIG(status);
    }
    return r;
}

Result<int> waitPid(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail("wait: " + std::string(std::strerror(errno)));
    }
    return status;
}

// Feeds stdin and drains stdout/stderr together so no pipe fills up and
// blocks the child.
void pump(Spawned& s, const std::string& input, std::string& out, std::string& err) {
    std::size_t written = 0;
    if (s.inFd >= 0 && input.empty()) {
        ::close(s.inFd);
        s.inFd = -1;
    }
    if (s.inFd >= 0) ::fcntl(s.inFd, F_SETFL, O_NONBLOCK);
    char buf[65536];
    while (s.inFd >= 0 || s.outFd >= 0 || s.errFd >= 0) {
        std::vector<pollfd> fds;
        if (s.inFd >= 0) fds.push_back({s.inFd, POLLOUT, 0});
        if (s.outFd >= 0) fds.push_back({s.outFd, POLLIN, 0});
        if (s.errFd >= 0) fds.push_back({s.errFd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (auto& p : fds) {
            if (!p.revents) continue;
            if (p.fd == s.inFd) {
                ssize_t n = ::write(s.inFd, input.data() + written, input.size() - written);
                if (n > 0) written += static_cast<std::size_t>(n);
                if (n < 0 && errno == EAGAIN) continue;
                if (n < 0 || written == input.size()) {
                    ::close(s.inFd);
                    s.inFd = -1;
                }
                continue;
            }
            int& fd = (p.fd == s.outFd) ? s.outFd : s.errFd;
            std::string& sink = (p.fd == s.outFd) ? out : err;
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                sink.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                ::close(fd);
                fd = -1;
            }
        }
    }
}

}  // namespace

std::string ProcessResult::describe() const {
    if (termSignal == SIGKILL) return "signal: killed";
    if (termSignal != 0) return "signal: " + std::string(strsignal(termSignal));
    return "exit status " + std::to_string(exitCode);
}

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

std::string lookPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    return lookPathIn(name, path ? path : "");
}

Result<ProcessResult> runProcess(const ProcessSpec& spec) {
    auto spawned = spawn(spec, true);
    if (!spawned) return fail(spawned.error());
    std::string out, err;
    pump(*spawned, spec.input, out, err);
    auto status = waitPid(spawned->pid);
    if (!status) return fail(status.error());
    auto result = statusToResult(*status);
    result.out = std::move(out);
    result.err = std::move(err);
    return result;
}

Result<void> runToSuccess(const ProcessSpec& spec) {
    auto result = runProcess(spec);
    if (!result) return fail(result.error());
    if (!result->success()) return fail(result->describe());
    return ok();
}

Result<ChildProcess> startProcess(const ProcessSpec& spec) {
    auto spawned = spawn(spec, false);
    if (!spawned) return fail(spawned.error());
    if (spawned->inFd >= 0) {
        // Feeding a started child: write what fits and close, so it sees EOF.
        if (!spec.input.empty()) {
            ssize_t n = ::write(spawned->inFd, spec.input.data(), spec.input.size());
            (void)n;
        }
        ::close(spawned->inFd);
    }
    return ChildProcess(spawned->pid);
}

Result<ProcessResult> ChildProcess::wait() {
    if (m_pid <= 0) return fail("wait: no child");
    auto status = waitPid(m_pid);
    if (!status) return fail(status.error());
    return statusToResult(*status);
}

void ChildProcess::signalGroup(int sig) const {
    if (m_pid > 0) ::kill(-m_pid, sig);
}

void ChildProcess::signal(int sig) const {
    if (m_pid > 0) ::kill(m_pid, sig);
}

}  // namespace util
