#include "devserver/dev_servers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <re2/re2.h>

#include "util/strings.hpp"

namespace devserver {
namespace {

using Clock = std::chrono::steady_clock;

// How much of a server's output is kept to explain its end.
constexpr std::size_t kTailBytes = 16384;
// How many lines explain an exit.
constexpr std::size_t kWhyLines = 4;

// Start-up races between servers of one project: they share one state
// directory (SQLite) and probe for free inspector ports. A server that ends
// with one of these before it ever answered is started again.
constexpr const char* kRaceMarks[] = {"SQLITE_BUSY", "database is locked", "Address already in use"};

std::string stripColours(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            i += 2;
            while (i < text.size() && !(text[i] >= '@' && text[i] <= '~')) ++i;
            continue;
        }
        if (text[i] == '\r') continue;
        out += text[i];
    }
    return out;
}

// A line that reports an error, as opposed to one that merely mentions one
// (a stack trace, a dumped object): it starts with an error mark, after any
// "[custom build] "-style tags.
bool isErrorLine(const std::string& line) {
    std::size_t at = 0;
    while (at < line.size() && line[at] == '[') {
        auto close = line.find("] ", at);
        if (close == std::string::npos || line.compare(at, 7, "[ERROR]") == 0) break;
        at = close + 2;
    }
    for (const char* mark : {"\u2718", "[ERROR]", "Error:", "error:", "ERROR:"}) {
        if (line.compare(at, std::strlen(mark), mark) == 0) return true;
    }
    return false;
}

bool lostRace(const std::string& tail) {
    for (const char* mark : kRaceMarks) {
        if (tail.find(mark) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

enum class ProbePhase { Idle, Connecting, Sent };

struct DevServers::Server {
    util::ChildProcess child;
    util::Fd out;  // the read end of its output pipe
    std::string tail;
    util::Fd probe;
    ProbePhase phase = ProbePhase::Idle;
    Clock::time_point probeAt{};  // when to connect next (Idle) or give up (Sent)
    std::string answer;
};

wrangler::WranglerDevOptions serverOptions(std::size_t index) {
    wrangler::WranglerDevOptions options;
    if (index > 0) {
        options.inspectorPort = 0;
        options.persistTo = kSharedStateDir;
    }
    return options;
}

namespace {

// Tries to bind port on addr the way a server would (SO_REUSEADDR set, as
// Node sets it, so a connection in TIME_WAIT does not count as in use).
bool bindFails(int family, int port) {
    util::Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;  // no such address family here: nothing can listen on it
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc = -1;
    if (family == AF_INET) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(static_cast<uint16_t>(port));
        addr.sin6_addr = in6addr_loopback;
        rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    return rc != 0 && errno == EADDRINUSE;
}

}  // namespace

bool portInUse(int port) {
    return bindFails(AF_INET, port) || bindFails(AF_INET6, port);
}

bool pointsAtSource(const std::string& tail) {
    static const re2::RE2 kSourceRef(
        R"((?:^|[\s(\[])(?:\./)?((?:[\w@.-]+/)*[\w@.-]+\.(?:ts|tsx|mts|cts|js|jsx|mjs|cjs)):\d+)");
    re2::StringPiece input(tail);
    std::string path;
    while (re2::RE2::FindAndConsume(&input, kSourceRef, &path)) {
        bool generated = false;
        for (const char* dir : {"node_modules/", ".wrangler/", ".oakhollow/", "dist/"}) {
            if (util::startsWith(path, dir) || path.find(std::string("/") + dir) != std::string::npos) generated = true;
        }
        if (!generated && path.rfind('/', 0) != 0) return true;
    }
    return false;
}

std::vector<std::string> explainExit(const std::string& tail) {
    std::vector<std::string> lines;
    for (auto& line : util::split(stripColours(tail), "\n")) {
        std::string trimmed = util::trim(line);
        if (trimmed.empty()) continue;
        if (trimmed.size() > 300) trimmed = trimmed.substr(0, 300) + "...";
        lines.push_back(trimmed);
    }
    std::vector<std::string> errors;
    for (const auto& line : lines) {
        if (isErrorLine(line) && std::find(errors.begin(), errors.end(), line) == errors.end()) errors.push_back(line);
    }
    const std::vector<std::string>& from = errors.empty() ? lines : errors;
    std::size_t first = from.size() > kWhyLines ? from.size() - kWhyLines : 0;
    return {from.begin() + static_cast<std::ptrdiff_t>(first), from.end()};
}

DevServers::DevServers(std::vector<WorkerConfig> workers, int basePort, ServerStarter start, SessionEvents events,
                       SessionTiming timing, std::string sourceRoot)
    : m_workers(std::move(workers)),
      m_start(std::move(start)),
      m_events(std::move(events)),
      m_timing(timing),
      m_sourceRoot(std::move(sourceRoot)) {
    for (std::size_t i = 0; i < m_workers.size(); ++i) {
        WorkerStatus status;
        status.name = m_workers[i].name;
        status.port = basePort + static_cast<int>(i);
        m_status.push_back(status);
    }
    m_servers.resize(m_workers.size());
}

DevServers::~DevServers() {
    // Forwarding the last output can throw (allocation, a callback); the
    // servers must be ended all the same, which their owners do as they go.
    try {
        stop();
    } catch (...) {
        m_processes.killAll();
    }
}

util::Result<void> DevServers::startServer(std::size_t i) {
    util::Fd out, in;
    if (!util::outputPipe(out, in)) return util::fail("failed to start wrangler: pipe: " + util::osReason(errno));
    wrangler::WranglerDevOptions options = serverOptions(i);
    options.envFiles = m_workers[i].envFiles;
    options.outputFd = in.get();
    auto child = m_start(m_workers[i].configPath, m_status[i].port, options);
    in.close();  // the server holds the write end now: the pipe ends with it
    if (!child) return util::fail(child.error());
    Server& server = m_servers[i];
    closeProbe(i);
    server.child = std::move(*child);
    server.out = std::move(out);
    server.tail.clear();
    server.probeAt = Clock::now();
    m_processes.add(server.child.pid());
    m_status[i].state = WorkerState::Starting;
    m_status[i].exit.clear();
    m_status[i].why.clear();
    return util::ok();
}

util::Result<void> DevServers::start() {
    if (m_workers.empty()) return util::ok();
    m_firstStarted = Clock::now();
    auto started = startServer(0);
    if (!started) stop();
    return started;
}

void DevServers::readOutput(std::size_t i) {
    Server& server = m_servers[i];
    char buf[16384];
    while (server.out) {
        ssize_t n = ::read(server.out.get(), buf, sizeof buf);
        if (n > 0) {
            std::string_view piece(buf, static_cast<std::size_t>(n));
            if (m_events.output) m_events.output(piece);
            server.tail.append(piece);
            if (server.tail.size() > kTailBytes) server.tail.erase(0, server.tail.size() - kTailBytes);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        server.out.close();  // end of output: every writer has gone
    }
}

void DevServers::closeProbe(std::size_t i) {
    Server& server = m_servers[i];
    server.probe.close();
    server.phase = ProbePhase::Idle;
    server.answer.clear();
}

// One step of the readiness check of a starting worker: connect to its port,
// send a request, and count any HTTP answer as "up".
void DevServers::probe(std::size_t i, const pollfd* polled) {
    Server& server = m_servers[i];
    WorkerStatus& status = m_status[i];
    if (status.state != WorkerState::Starting) return;
    const auto now = Clock::now();
    auto retryLater = [&] {
        closeProbe(i);
        server.probeAt = now + m_timing.probeInterval;
    };

    if (server.phase == ProbePhase::Idle) {
        if (now < server.probeAt) return;
        server.probe = util::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!server.probe) return retryLater();
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(status.port));
        int rc = ::connect(server.probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        if (rc != 0 && errno != EINPROGRESS) return retryLater();
        server.phase = ProbePhase::Connecting;
        return;
    }
    if (!polled || polled->revents == 0) {
        if (server.phase == ProbePhase::Sent && now >= server.probeAt) retryLater();
        return;
    }
    if (server.phase == ProbePhase::Connecting) {
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(server.probe.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return retryLater();
        const std::string request =
            "HEAD / HTTP/1.1\r\nHost: localhost:" + std::to_string(status.port) + "\r\nConnection: close\r\n\r\n";
        if (::send(server.probe.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
            return retryLater();
        }
        server.phase = ProbePhase::Sent;
        server.probeAt = now + m_timing.probeTimeout;
        return;
    }
    char buf[64];
    ssize_t n = ::recv(server.probe.get(), buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) return retryLater();
    server.answer.append(buf, static_cast<std::size_t>(n));
    if (server.answer.size() < 5) return;
    if (server.answer.compare(0, 5, "HTTP/") != 0) return retryLater();
    closeProbe(i);
    status.state = WorkerState::Ready;
    status.answered = true;
    m_processes.refresh();  // its runtime is up: note what it started
    if (m_events.ready) m_events.ready(status);
}

void DevServers::checkExit(std::size_t i) {
    Server& server = m_servers[i];
    WorkerStatus& status = m_status[i];
    // Seen ended but not reaped yet, so the group can still be ended while
    // its leader's pid cannot have been reused.
    if (!server.child.ended()) return;
    m_processes.refresh();
    server.child.signalGroup(SIGKILL);
    m_processes.forget(server.child.pid());
    auto ended = server.child.wait();
    readOutput(i);
    server.out.close();
    closeProbe(i);

    const bool answered = status.answered;
    status.exit = ended ? ended->describe() : ended.error().message();
    status.why = explainExit(server.tail);
    status.fixableByEdit = pointsAtSource(stripColours(server.tail));
    status.state = WorkerState::Exited;
    if (!answered && lostRace(server.tail) && status.restarts < m_timing.maxRestarts) {
        ++status.restarts;
        if (m_events.restarting) m_events.restarting(status, Restart::LostRace);
        if (startServer(i)) return;
        status.state = WorkerState::Exited;
    }
    m_fingerprint = sourceFingerprint(m_sourceRoot);
    if (m_events.down) m_events.down(status);
}

// Once every worker has come up or failed, a server that ended is started
// again when a source file changed since, so a fix saved in the editor is
// picked up for it too.
void DevServers::restartAfterEdits() {
    if (!m_settled && !settled()) return;
    m_settled = true;
    const bool anyExited = std::any_of(m_status.begin(), m_status.end(),
                                       [](const WorkerStatus& w) { return w.state == WorkerState::Exited; });
    const auto now = Clock::now();
    if (!anyExited || now - m_lastLook < m_timing.lookEvery) return;
    m_lastLook = now;
    std::string current = sourceFingerprint(m_sourceRoot);
    if (current == m_fingerprint) return;
    m_fingerprint = current;
    for (std::size_t i = 0; i < m_status.size(); ++i) {
        if (m_status[i].state != WorkerState::Exited) continue;
        if (m_events.restarting) m_events.restarting(m_status[i], Restart::FilesChanged);
        if (auto restarted = restart(i); !restarted && m_events.warning) {
            m_events.warning("[" + m_status[i].name + "] " + restarted.error().message());
        }
    }
}

util::Result<void> DevServers::step(std::chrono::milliseconds timeout, std::vector<pollfd>& wake) {
    enum class Kind { Output, Probe, Exit };
    std::vector<pollfd> fds = wake;
    std::vector<std::pair<std::size_t, Kind>> owners;  // worker and what for, for fds past `wake`
    bool probing = false;
    for (std::size_t i = 0; i < m_servers.size(); ++i) {
        Server& server = m_servers[i];
        if (server.out) {
            fds.push_back({server.out.get(), POLLIN, 0});
            owners.emplace_back(i, Kind::Output);
        }
        // An end wakes the step at once (checkExit below handles it).
        if (int exitFd = server.child.exitFd(); exitFd >= 0) {
            fds.push_back({exitFd, POLLIN, 0});
            owners.emplace_back(i, Kind::Exit);
        }
        if (m_status[i].state != WorkerState::Starting) continue;
        probing = true;
        if (server.probe) {
            fds.push_back(
                {server.probe.get(), static_cast<short>(server.phase == ProbePhase::Connecting ? POLLOUT : POLLIN), 0});
            owners.emplace_back(i, Kind::Probe);
        }
    }
    // While anything is starting, look again soon: idle probes wait for
    // their next attempt, and the first worker's grace may run out.
    if (probing || !m_othersStarted) timeout = std::min(timeout, m_timing.probeInterval);
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
    if (n < 0 && errno != EINTR) return util::fail("poll: " + util::osReason(errno));
    for (std::size_t k = 0; k < wake.size(); ++k) wake[k].revents = n > 0 ? fds[k].revents : 0;

    std::vector<const pollfd*> probeFds(m_servers.size(), nullptr);
    for (std::size_t k = 0; k < owners.size(); ++k) {
        const pollfd& p = fds[wake.size() + k];
        if (owners[k].second == Kind::Probe) {
            probeFds[owners[k].first] = &p;
        } else if (owners[k].second == Kind::Output && n > 0 && p.revents != 0) {
            readOutput(owners[k].first);
        }
    }
    for (std::size_t i = 0; i < m_servers.size(); ++i) probe(i, n > 0 ? probeFds[i] : nullptr);
    for (std::size_t i = 0; i < m_servers.size(); ++i) checkExit(i);
    // Record what the servers started now and then: a descendant that left
    // its parent is only found while it has one.
    if (Clock::now() - m_lastRefresh >= std::chrono::seconds(5)) {
        m_lastRefresh = Clock::now();
        m_processes.refresh();
    }

    if (!m_othersStarted && !m_status.empty()) {
        const bool firstSettled = m_status[0].state == WorkerState::Ready || m_status[0].state == WorkerState::Exited;
        if (firstSettled || Clock::now() - m_firstStarted >= m_timing.firstWorkerGrace) {
            m_othersStarted = true;
            for (std::size_t i = 1; i < m_workers.size(); ++i) {
                auto started = startServer(i);
                if (!started) {
                    stop();
                    return started;
                }
            }
        }
    }
    restartAfterEdits();
    return util::ok();
}

util::Result<void> DevServers::restart(std::size_t i) {
    if (i >= m_status.size() || m_status[i].state != WorkerState::Exited) return util::ok();
    auto started = startServer(i);
    if (!started) m_status[i].state = WorkerState::Exited;
    return started;
}

std::string sourceFingerprint(const std::string& root) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    std::int64_t newest = 0;
    std::size_t files = 0;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (it->is_directory(ec)) {
            if (name == "node_modules" || name == "dist" || (!name.empty() && name[0] == '.'))
                it.disable_recursion_pending();
            continue;
        }
        ++files;
        auto mtime = it->last_write_time(ec);
        if (!ec) newest = std::max<std::int64_t>(newest, mtime.time_since_epoch().count());
        ec.clear();
    }
    return std::to_string(newest) + "/" + std::to_string(files);
}

void DevServers::stop() {
    m_processes.killAll();
    for (std::size_t i = 0; i < m_servers.size(); ++i) {
        Server& server = m_servers[i];
        if (server.child.running()) {
            readOutput(i);
            m_processes.forget(server.child.pid());
            (void)server.child.wait();  // killed with its group by now
        }
        server.out.close();
        closeProbe(i);
    }
}

}  // namespace devserver
