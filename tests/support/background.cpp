/*
 * Runs a long-lived program beside a test and watches it from outside, along with polling helpers
 * for HTTP, loopback ports and /proc. BackgroundProcess creates a log file with mkstemp and starts
 * the program under /bin/sh, which redirects both output streams there and then execs the program.
 * The test reads that file through output() and waitForOutput() while the program runs. running()
 * reaps the child once it has ended and caches its status in m_status, which wait() returns. The
 * destructor kills a child that is still running and deletes the log. The free functions read
 * /proc to find leftover processes and open descriptors.
 */
#include "support/background.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <curl/curl.h>

#include "support/e2e.hpp"
#include "util/files.hpp"
#include "util/process.hpp"

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// Resolves links and relative parts so the result can be compared with the targets read from
// /proc/<pid>/cwd; when it cannot resolve, it returns the path as given.
std::string realPath(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// Returns the one-letter state field of /proc/<pid>/stat, or 0 when the file cannot be read. The
// command name sits in parentheses and may itself contain spaces or ')', so the last ')' is used.
// For "123 (my prog) S 1 ...", line[close + 2] is 'S'.
char processState(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(in, line)) return 0;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

}  // namespace

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::string& dir,
                                     const std::map<std::string, std::string>& env) {
    char tmpl[] = "/tmp/oakhollow-bg-XXXXXX";
    // Only the unique name is kept; the descriptor is closed at once, and the shell's redirection
    // reopens and truncates the file.
    int fd = ::mkstemp(tmpl);
    if (fd >= 0) ::close(fd);
    m_log = tmpl;

    util::Invocation invocation;
    // The program's argv follows as $0 and $@, so argv[0] is looked up on PATH. Because of exec,
    // the program replaces the shell and keeps its pid, so signals sent to the child reach the
    // program itself.
    invocation.argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >'" + m_log + "' 2>&1"};
    invocation.argv.insert(invocation.argv.end(), argv.begin(), argv.end());
    invocation.dir = dir;
    for (const auto& [name, value] : env) invocation.extraEnv.push_back(name + "=" + value);
    invocation.in = util::Stream::Null;
    // A group of its own means a terminal's job-control signals to the test's group do not reach
    // the program.
    invocation.group = util::ProcessGroup::New;
    auto child = util::startProcess(invocation);
    // When the start fails, m_child stays default-constructed and started() reports false.
    if (child) m_child = std::move(*child);
}

BackgroundProcess::~BackgroundProcess() {
    // running() also reaps the child if it has already ended.
    if (running()) {
        m_child.signal(SIGKILL);
        // Bounded at 5 s; if the kill has not taken effect by then, the destructor goes on without
        // the status.
        wait(5000);
    }
    // Setting OAKHOLLOW_KEEP_TEMP keeps the log for inspection after the test.
    if (!std::getenv("OAKHOLLOW_KEEP_TEMP")) ::unlink(m_log.c_str());
}

std::string BackgroundProcess::output() const {
    // Rereads the whole log on every call; a missing or unreadable log gives empty text.
    auto text = util::readFile(m_log);
    return text ? *text : "";
}

bool BackgroundProcess::waitForOutput(const std::string& text, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        if (output().find(text) != std::string::npos) return true;
        // After the program ends, one last read catches text it wrote just before exiting, after
        // the check above.
        if (!running()) return output().find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void BackgroundProcess::signal(int sig) const {
    m_child.signal(sig);
}

// This is not const because it reaps: once the child has ended, it collects the result and stores
// either the exit code or 128 plus the terminating signal in m_status. For example, SIGKILL (9)
// gives 137.
bool BackgroundProcess::running() {
    if (!m_child.running()) return false;
    if (!m_child.ended()) return true;
    auto result = m_child.wait();
    if (result) m_status = result->termSignal != 0 ? 128 + result->termSignal : result->exitCode;
    return false;
}

// Polls every 20 ms. Returns -1 if the deadline passes while the program still runs, or if the
// status could not be collected.
int BackgroundProcess::wait(int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (running()) {
        if (Clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return m_status;
}

// The status stays 0 unless the transfer completes, as with a refused connection or a timeout.
// NOSIGNAL keeps libcurl from using signals for its timeouts, and NOPROXY "*" stops proxy
// variables from routing loopback requests elsewhere.
HttpAnswer httpGet(int port, const std::string& path, int timeoutMs) {
    HttpAnswer answer;
    std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    CURL* curl = curl_easy_init();
    if (!curl) return answer;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* sink) {
            static_cast<std::string*>(sink)->append(data, size * n);
            return size * n;
        });
    if (curl_easy_perform(curl) == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        answer.status = static_cast<int>(status);
    }
    curl_easy_cleanup(curl);
    return answer;
}

HttpAnswer waitFor200(int port, const std::string& path, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    HttpAnswer last;
    while (Clock::now() < deadline) {
        // Each attempt has its own 10 s limit, so the total wait can exceed timeoutMs by up to one
        // attempt. The last answer, non-200 or status 0, is returned on timeout.
        last = httpGet(port, path, 10000);
        if (last.status == 200) return last;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return last;
}

bool portIsFree(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // The socket is closed right away, so the answer can be out of date by the time a caller
    // binds.
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return free;
}

// Makes up to 50 attempts. Each takes a kernel-chosen port and checks the n-1 ports after it; for
// n = 3 and first = 40000, it checks 40001 and 40002. A range that would pass 65535 is skipped.
// Returns 0 when every attempt fails.
int freePortRange(int n) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        int first = freePort();
        if (first <= 0 || first + n > 65535) continue;
        bool allFree = true;
        for (int i = 1; i < n && allFree; ++i) allFree = portIsFree(first + i);
        if (allFree) return first;
    }
    return 0;
}

std::vector<std::string> processesWorkingIn(const std::string& dir) {
    std::vector<std::string> found;
    std::string root = realPath(dir);
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (dirent* e = ::readdir(proc)) {
        // Only numeric entries under /proc are processes.
        if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
        std::string pid = e->d_name;
        // The test process itself is skipped.
        if (std::atoi(pid.c_str()) == ::getpid()) continue;
        char buf[PATH_MAX];
        // readlink adds no terminating NUL, so the string is built from the returned length.
        ssize_t n = ::readlink(("/proc/" + pid + "/cwd").c_str(), buf, sizeof buf - 1);
        if (n <= 0) continue;
        std::string cwd(buf, static_cast<std::size_t>(n));
        // Comparing against root + "/" keeps /tmp/ab from matching /tmp/a.
        if (cwd != root && cwd.rfind(root + "/", 0) != 0) continue;
        char state = processState(pid);
        // Zombies are dropped, and so are processes that ended during the scan (state 0).
        if (state == 0 || state == 'Z') continue;
        std::ifstream cmd("/proc/" + pid + "/cmdline");
        std::string cmdline;
        // Only the text up to the first NUL is read, that is, argv[0].
        std::getline(cmd, cmdline, '\0');
        found.push_back(pid + " " + cmdline);
    }
    ::closedir(proc);
    return found;
}

std::vector<std::string> waitUntilNoProcessesIn(const std::string& dir, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Checks once right away, so an empty result returns without sleeping.
    auto left = processesWorkingIn(dir);
    while (!left.empty() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        left = processesWorkingIn(dir);
    }
    return left;
}

std::vector<int> openDescriptors() {
    std::vector<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return fds;
    // The descriptor opendir itself uses would otherwise appear in the list.
    const int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != own) fds.push_back(fd);
    }
    ::closedir(dir);
    // Sorted because readdir returns entries in no set order.
    std::sort(fds.begin(), fds.end());
    return fds;
}

bool processEnded(pid_t pid) {
    char state = processState(std::to_string(pid));
    // State 0 covers a pid whose /proc entry is already gone.
    return state == 0 || state == 'Z';
}

bool waitUntil(const std::function<bool()>& condition, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        // Checks once more after the deadline, so a condition that became true during the last
        // sleep still counts. The condition is evaluated even when timeoutMs is 0.
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace testsupport
