#include "support/pty_driver.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace testsupport {

namespace {

struct winsize kSize = {40, 120, 0, 0};

int decodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

PtyProcess::PtyProcess(const std::vector<std::string>& argv, const Options& options) {
    int pipeFds[2] = {-1, -1};
    if (options.stdinPipe && ::pipe(pipeFds) != 0) return;
    // Everything the child needs is prepared before fork.
    std::vector<std::string> envText;
    for (const auto& [k, v] : options.env) envText.push_back(k + "=" + v);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (auto& e : envText) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);

    m_pid = ::forkpty(&m_master, nullptr, nullptr, &kSize);
    if (m_pid == 0) {
        if (!options.dir.empty() && ::chdir(options.dir.c_str()) != 0) ::_exit(126);
        if (options.stdinPipe) {
            ::dup2(pipeFds[0], 0);
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
        }
        ::execve(args[0], args.data(), env.data());
        ::_exit(127);
    }
    if (options.stdinPipe) {
        ::close(pipeFds[0]);
        m_stdinWriter = pipeFds[1];
    }
}

PtyProcess::PtyProcess(const std::function<int()>& body) {
    m_pid = ::forkpty(&m_master, nullptr, nullptr, &kSize);
    if (m_pid == 0) ::_exit(body());
}

PtyProcess::~PtyProcess() {
    if (m_pid > 0 && m_status < 0) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    if (m_master >= 0) ::close(m_master);
    if (m_stdinWriter >= 0) ::close(m_stdinWriter);
}

void PtyProcess::send(const std::string& bytes) {
    if (m_master < 0) return;
    ssize_t n = ::write(m_master, bytes.data(), bytes.size());
    (void)n;
}

bool PtyProcess::readSome(int timeoutMs) {
    if (m_eof || m_master < 0) return false;
    struct pollfd p {
        m_master, POLLIN, 0
    };
    int r = ::poll(&p, 1, timeoutMs);
    if (r <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(m_master, buf, sizeof buf);
    if (n <= 0) {
        // Linux reports EIO once the last holder of the terminal is gone.
        m_eof = true;
        return false;
    }
    m_output.append(buf, static_cast<std::size_t>(n));
    return true;
}

bool PtyProcess::waitFor(const std::string& text, int timeoutMs, int times) {
    auto seen = [&] {
        const std::string out = plainOutput();
        int n = 0;
        for (std::size_t pos = out.find(text); pos != std::string::npos; pos = out.find(text, pos + text.size())) ++n;
        return n >= times;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!seen()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || m_eof) return seen();
        readSome(static_cast<int>(left.count()));
    }
    return true;
}

void PtyProcess::drain(int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || m_eof) return;
        readSome(static_cast<int>(left.count()));
    }
}

int PtyProcess::wait(int timeoutMs) {
    if (m_pid <= 0) return -1;
    if (m_status >= 0) return m_status;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            // Collect what is still buffered on the terminal.
            while (readSome(50)) {
            }
            m_status = decodeStatus(status);
            return m_status;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return -1;
        if (!readSome(std::min<int>(100, static_cast<int>(left.count())))) {
            ::usleep(10000);
        }
    }
}

std::string PtyProcess::plainOutput() const {
    std::string out;
    for (std::size_t i = 0; i < m_output.size(); ++i) {
        char c = m_output[i];
        if (c == '\r') continue;
        if (c == '\x1b' && i + 1 < m_output.size() && m_output[i + 1] == '[') {
            i += 2;
            while (i < m_output.size() && !(m_output[i] >= '@' && m_output[i] <= '~')) ++i;
            continue;
        }
        out += c;
    }
    return out;
}

std::map<std::string, std::string> cleanChildEnv(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> env;
    for (const char* name : {"PATH", "HOME", "LANG"}) {
        if (const char* v = std::getenv(name)) env[name] = v;
    }
    env["TERM"] = "xterm-256color";
    for (const auto& [k, v] : extra) env[k] = v;
    return env;
}

}  // namespace testsupport
