/*
 * Runs all workers of a session in one Node driver process. It decides whether that mode applies,
 * writes the driver script and a session JSON under the project, and starts the driver in a
 * session of its own with stdout and stderr on one pipe. Lines that begin with kRuntimeStatusMark
 * carry JSON events (ready, reloaded, fatal); these update m_status and fire SessionEvents. Every
 * other line is forwarded as output, and the last 16 KiB are kept to explain an exit. step polls
 * the pipe and the driver's exit, while stop asks the driver to end before ServerProcesses kills
 * whatever is left.
 */
#include "devserver/runtime.hpp"

#include <poll.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "devserver/runtime_driver.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace devserver {
namespace {

using Clock = std::chrono::steady_clock;

// Recent output kept in m_tail for explainExit; bytes beyond this are dropped from the front as
// new output arrives.
constexpr std::size_t kTailBytes = 16384;
// More than any package.json wrangler ships; a larger file is cut and fails to parse.
constexpr std::size_t kPackageJsonLimit = 1 << 20;
// How long the driver gets to end workerd itself before it is killed.
constexpr std::chrono::milliseconds kStopGrace{3000};

// A missing key and a non-string value both read as the empty string, so callers treat them alike.
std::string stringField(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Keeps each non-blank line as it stands, indentation included; trim is used only to test for
// blankness.
std::vector<std::string> errorLines(const std::string& error) {
    std::vector<std::string> lines;
    for (const auto& line : util::split(error, "\n")) {
        if (!util::trim(line).empty()) lines.push_back(line);
    }
    return lines;
}

}  // namespace

// True only when the trimmed version has at least three dot-separated parts and its major and
// minor equal the tested ones; the third part is never checked. Each number must be one to six
// digits, otherwise -1, which never matches. If the tested line were 3.80, then "3.80.0-beta"
// would pass, while "3.80" (two parts) and "3.8a.1" would fail.
bool runtimeTestedVersion(const std::string& version) {
    auto parts = util::split(util::trim(version), ".");
    if (parts.size() < 3) return false;
    auto number = [](const std::string& text) {
        if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
        return std::atoi(text.c_str());
    };
    return number(parts[0]) == kRuntimeWranglerMajor && number(parts[1]) == kRuntimeWranglerMinor;
}

// The first of these that applies gives the returned reason: a remote environment, the dev-mode
// variable set to "processes", a main worker built by the project's own step, no wrangler in
// node_modules, or a wrangler outside the tested line. Only when none applies is a
// default-constructed choice returned.
RuntimeChoice chooseRuntime(const std::string& projectRoot, const std::string& remoteEnv, MainBuild build) {
    if (!remoteEnv.empty()) return {"--remote runs each worker against Cloudflare", false};
    const char* mode = std::getenv(kDevModeEnv);
    if (mode && std::string(mode) == "processes") return {std::string(kDevModeEnv) + "=processes", false};
    if (build == MainBuild::ProjectOwn) return {"the project builds its main worker with its own [build] step", true};
    // Read through links wherever they lead (a linked or pnpm node_modules):
    // the driver's Node resolves wrangler the same way.
    std::ifstream in(util::joinPath(projectRoot, "node_modules/wrangler/package.json"));
    // Both the package.json and the .bin entry must exist; either one missing gives the same
    // reason.
    if (!in || !util::pathExists(util::joinPath(projectRoot, "node_modules/.bin/wrangler"))) {
        return {"the project has no wrangler of its own in node_modules", false};
    }
    // Reads at most kPackageJsonLimit bytes, then shrinks the buffer to what was read. A larger
    // file is cut short, fails to parse, and is reported as "(no version)".
    std::string text(kPackageJsonLimit, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    auto parsed = util::parseJson<nlohmann::json>(text);
    std::string version = parsed && parsed->is_object() ? stringField(*parsed, "version") : "";
    if (!runtimeTestedVersion(version)) {
        return {"its wrangler " + (version.empty() ? std::string("(no version)") : version) + " is not the tested " +
                    std::to_string(kRuntimeWranglerMajor) + "." + std::to_string(kRuntimeWranglerMinor) + ".x",
                true};
    }
    return {};
}

// A line becomes an event only if it begins with the mark and the rest is a JSON object with a
// non-empty "event" string. Otherwise the result is nullopt and handleLine forwards the line as
// output. Optional fields of the wrong type keep their defaults, and array entries that are not
// objects are skipped.
std::optional<RuntimeEvent> parseRuntimeStatus(std::string_view line) {
    if (line.substr(0, kRuntimeStatusMark.size()) != kRuntimeStatusMark) return std::nullopt;
    auto parsed = util::parseJson<nlohmann::json>(std::string(line.substr(kRuntimeStatusMark.size())));
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const nlohmann::json& j = *parsed;
    RuntimeEvent event;
    event.event = stringField(j, "event");
    if (event.event.empty()) return std::nullopt;
    event.worker = stringField(j, "worker");
    event.error = stringField(j, "error");
    event.wrangler = stringField(j, "wrangler");
    if (auto kept = j.find("kept"); kept != j.end() && kept->is_boolean()) event.kept = kept->get<bool>();
    if (auto ms = j.find("ms"); ms != j.end() && ms->is_number_integer()) event.ms = ms->get<long>();
    if (auto list = j.find("workers"); list != j.end() && list->is_array()) {
        for (const auto& w : *list) {
            if (!w.is_object()) continue;
            RuntimeWorker worker;
            worker.name = stringField(w, "name");
            worker.error = stringField(w, "error");
            if (auto port = w.find("port"); port != w.end() && port->is_number_integer())
                worker.port = port->get<int>();
            if (auto ok = w.find("ok"); ok != w.end() && ok->is_boolean()) worker.ok = ok->get<bool>();
            event.workers.push_back(worker);
        }
    }
    return event;
}

// Ports run consecutively from basePort in worker order, matching DevRuntime's constructor: with
// basePort 8787, the third worker gets 8789. A config path starting with '/' is kept; any other
// path is joined to projectRoot. ordered_json keeps the keys in the order they are set.
std::string runtimeSessionJson(const std::string& projectRoot, const std::vector<WorkerConfig>& workers, int basePort) {
    nlohmann::ordered_json session;
    session["root"] = projectRoot;
    session["persistTo"] = kSharedStateDir;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < workers.size(); ++i) {
        const std::string& config = workers[i].configPath;
        nlohmann::ordered_json w;
        w["name"] = workers[i].name;
        w["config"] = !config.empty() && config[0] == '/' ? config : util::joinPath(projectRoot, config);
        w["port"] = basePort + static_cast<int>(i);
        w["envFiles"] = workers[i].envFiles;
        w["build"] = workers[i].build;
        list.push_back(w);
    }
    session["workers"] = list;
    return util::jsonText(session, 2) + "\n";
}

// Every worker begins as Starting on basePort plus its index, the same port runtimeSessionJson
// gives it.
DevRuntime::DevRuntime(std::vector<WorkerConfig> workers, int basePort, util::Invocation launch, SessionEvents events)
    : m_workers(std::move(workers)), m_launch(std::move(launch)), m_events(std::move(events)) {
    for (std::size_t i = 0; i < m_workers.size(); ++i) {
        WorkerStatus status;
        status.name = m_workers[i].name;
        status.port = basePort + static_cast<int>(i);
        status.state = WorkerState::Starting;
        m_status.push_back(status);
    }
}

DevRuntime::~DevRuntime() {
    // Forwarding the last output can throw (allocation, a callback); the
    // processes must be ended all the same.
    try {
        stop();
    } catch (...) {
        m_processes.killAll();
    }
}

// The pipe's read end stays here as m_out, and its write end becomes the driver's stdout and
// stderr, so both arrive interleaved in one stream. Pipe and start failures are returned before
// any state changes.
util::Result<void> DevRuntime::start() {
    util::Fd out, in;
    if (!util::outputPipe(out, in))
        return util::fail("failed to start the dev runtime: pipe: " + util::osReason(errno));
    util::Invocation invocation = m_launch;
    invocation.in = util::Stream::Null;
    invocation.out = invocation.err = util::Stream::Fd;
    invocation.outputFd = in.get();
    // A session of its own, as each `wrangler dev` gets: the kernel shares
    // CPU time per session, and its group (workerd included) is ended as one.
    invocation.group = util::ProcessGroup::NewSession;
    auto child = util::startProcess(invocation);
    in.close();  // the driver holds the write end now: the pipe ends with it
    if (!child) return util::wrapErr("failed to start the dev runtime", child.error());
    m_out = std::move(out);
    m_driver = std::move(*child);
    // Registering the driver as a group leader lets killAll end its whole group; m_lastRefresh
    // starts the five-second refresh timer used in step.
    m_processes.add(m_driver.pid());
    m_lastRefresh = Clock::now();
    return util::ok();
}

// A "fatal" event only records its message; step notices it after reading and stops the runtime.
// "ready" and "reloaded" mark each reported worker as Ready and answered. A worker that is not ok
// gets its error lines and "answers 503". Workers not named keep their state, and every status
// sharing a reported name is updated. All other events are ignored.
void DevRuntime::apply(const RuntimeEvent& event) {
    if (event.event == "fatal") {
        m_fatal = event.error.empty() ? "the dev runtime failed" : event.error;
        return;
    }
    if (event.event != "ready" && event.event != "reloaded") return;
    // Snapshot taken before the update, so that on a reload ready and down fire only for workers
    // whose serving() actually changed.
    std::vector<bool> served;
    for (const WorkerStatus& status : m_status) served.push_back(status.serving());
    for (const RuntimeWorker& reported : event.workers) {
        for (WorkerStatus& status : m_status) {
            if (status.name != reported.name) continue;
            status.state = WorkerState::Ready;
            status.answered = true;
            status.why = reported.ok ? std::vector<std::string>{} : errorLines(reported.error);
            status.exit = reported.ok ? "" : "answers 503";
            status.fixableByEdit = !reported.ok;
        }
    }
    m_ready = true;
    m_processes.refresh();  // workerd is up: note it
    // A plain "ready" fires no callbacks from here; only a reload reports its time and compares
    // the before and after states.
    if (event.event != "reloaded") return;
    if (m_events.reloaded) m_events.reloaded(event.ms);
    for (std::size_t i = 0; i < m_status.size(); ++i) {
        const bool serves = m_status[i].serving();
        if (serves && !served[i] && m_events.ready) m_events.ready(m_status[i]);
        if (!serves && served[i] && m_events.down) m_events.down(m_status[i]);
    }
}

// Status lines are consumed; every other line is forwarded with its newline restored.
void DevRuntime::handleLine(std::string_view line) {
    if (auto event = parseRuntimeStatus(line)) {
        apply(*event);
        return;
    }
    std::string text(line);
    text += "\n";
    if (m_events.output) m_events.output(text);
}

// Reads until EAGAIN (nothing more for now), end of file or another error. Each chunk is added to
// the capped tail and to m_pending, complete lines are handled, and a partial last line waits for
// the next read. At end of file or on an error, an unterminated last line is still handled, then
// closing m_out ends the loop.
void DevRuntime::readOutput() {
    char buf[16384];
    while (m_out) {
        ssize_t n = ::read(m_out.get(), buf, sizeof buf);
        if (n > 0) {
            std::string_view piece(buf, static_cast<std::size_t>(n));
            m_tail.append(piece);
            if (m_tail.size() > kTailBytes) m_tail.erase(0, m_tail.size() - kTailBytes);
            m_pending.append(piece);
            std::size_t start = 0;
            // With pending "a\nb\nc", this handles "a" and "b", leaves start at 4, and the erase
            // below keeps "c".
            for (std::size_t nl; (nl = m_pending.find('\n', start)) != std::string::npos; start = nl + 1) {
                handleLine(std::string_view(m_pending).substr(start, nl - start));
            }
            m_pending.erase(0, start);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        if (!m_pending.empty()) handleLine(m_pending);
        m_pending.clear();
        m_out.close();
    }
}

// Returns false while the driver runs. refresh comes first because descendants can only be found
// through their parent links, which are lost once the driver is reaped. The pid is forgotten
// before wait because after reaping it may be reused.
bool DevRuntime::checkExit(std::string& why) {
    if (!m_driver.ended()) return false;
    // Its group goes first (workerd with it), then the driver is reaped for
    // its status, then anything it started that left the group.
    m_processes.refresh();
    m_driver.signalGroup(SIGKILL);
    m_processes.forget(m_driver.pid());
    auto ended = m_driver.wait();
    m_processes.killAll();
    readOutput();
    m_out.close();
    why = "the dev runtime ended (" + (ended ? ended->describe() : ended.error().message()) + ")";
    auto lines = explainExit(m_tail);
    if (!lines.empty()) why += ": " + util::join(lines, "\n  ");
    return true;
}

// Polls once on a copy of the caller's descriptors, with the pipe and the exit descriptor
// appended; only the caller's own entries get their revents copied back.
util::Result<void> DevRuntime::step(std::chrono::milliseconds timeout, std::vector<pollfd>& wake) {
    std::vector<pollfd> fds = wake;
    const std::size_t outAt = fds.size();
    if (m_out) fds.push_back({m_out.get(), POLLIN, 0});
    // The driver's end wakes the step at once; where the system cannot tell
    // (no exit descriptor), look for an early end often until it is up.
    if (int exitFd = m_driver.exitFd(); exitFd >= 0) {
        fds.push_back({exitFd, POLLIN, 0});
    } else if (!m_ready) {
        timeout = std::min(timeout, std::chrono::milliseconds(100));
    }
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
    if (n < 0 && errno != EINTR) return util::fail("poll: " + util::osReason(errno));
    // On a timeout or an interrupted poll, every revents is cleared, so values from an earlier
    // call are never read as new.
    for (std::size_t k = 0; k < wake.size(); ++k) wake[k].revents = n > 0 ? fds[k].revents : 0;
    if (n > 0 && m_out && fds[outAt].revents != 0) readOutput();
    // A fatal event stops the runtime and returns its message even while the driver still runs. If
    // the driver also ended, the fatal text wins over the exit status.
    if (!m_fatal.empty()) {
        std::string fatal = m_fatal;
        stop();
        return util::fail(fatal);
    }
    std::string why;
    if (checkExit(why)) {
        if (!m_fatal.empty()) why = m_fatal;
        stop();
        return util::fail(why);
    }
    // Refreshing every five seconds records descendants that might later leave their parent, so
    // killAll can still reach them.
    if (Clock::now() - m_lastRefresh >= std::chrono::seconds(5)) {
        m_lastRefresh = Clock::now();
        m_processes.refresh();
    }
    return util::ok();
}

// If the driver is not running, only the recorded leftovers are killed, so a second call is cheap.
// Either way the remaining output is drained and the pipe closed, so nothing stays unforwarded.
void DevRuntime::stop() {
    if (m_driver.running()) {
        // The driver ends workerd itself when asked; whatever is left after
        // the grace period is killed with its whole group.
        m_processes.refresh();
        m_driver.signal(SIGTERM);
        const auto deadline = Clock::now() + kStopGrace;
        const int exitFd = m_driver.exitFd();
        while (Clock::now() < deadline && !m_driver.ended()) {
            // Its output is read as it comes (a full pipe would stall its
            // exit) until it ends; without an exit descriptor, look every 20 ms.
            std::vector<pollfd> fds;
            if (exitFd >= 0) fds.push_back({exitFd, POLLIN, 0});
            if (m_out) fds.push_back({m_out.get(), POLLIN, 0});
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            const auto wait = exitFd >= 0 ? left : std::min(left, std::chrono::milliseconds(20));
            ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait.count(), 0)));
            if (m_out) readOutput();
        }
        m_processes.killAll();
        m_processes.forget(m_driver.pid());
        (void)m_driver.wait();  // killed with its group by now
    } else {
        m_processes.killAll();
    }
    if (m_out) readOutput();
    m_out.close();
}

// Writes the driver source and the session JSON under projectRoot with mode 0644; either write
// failing returns an error naming that path. The invocation runs node on the driver with the
// session file as its argument, from the project root. The API URL default is added only when this
// process lacks that variable, and the caller's env entries come last.
util::Result<util::Invocation> prepareRuntime(const std::string& projectRoot, const std::vector<WorkerConfig>& workers,
                                              int basePort, const std::map<std::string, std::string>& env) {
    const std::string driver = util::joinPath(projectRoot, kRuntimeDriverPath);
    const std::string session = util::joinPath(projectRoot, kRuntimeSessionPath);
    if (auto written = util::writeGeneratedFile(driver, runtimeDriverSource(), 0644); !written) {
        return util::wrapErr("failed to write " + std::string(kRuntimeDriverPath), written.error());
    }
    if (auto written = util::writeGeneratedFile(session, runtimeSessionJson(projectRoot, workers, basePort), 0644);
        !written) {
        return util::wrapErr("failed to write " + std::string(kRuntimeSessionPath), written.error());
    }
    util::Invocation invocation;
    invocation.argv = {"node", driver, session};
    invocation.dir = projectRoot;
    invocation.extraEnv.emplace_back("NPX_UPDATE_NOTIFIER=false");
    if (!std::getenv("OAKHOLLOW_API_URL")) invocation.extraEnv.emplace_back("OAKHOLLOW_API_URL=http://localhost:8787");
    for (const auto& [name, value] : env) invocation.extraEnv.push_back(name + "=" + value);
    return invocation;
}

}  // namespace devserver
