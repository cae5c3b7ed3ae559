#pragma once
// One `dev` session, whichever way it runs the project's workers: every
// worker in one local runtime (runtime.hpp) or one `wrangler dev` server per
// worker (dev_servers.hpp). The command drives either through this one
// interface: start, step until every worker has come up or failed, keep
// stepping while the session forwards output, takes in source edits and
// reports what stops or starts serving, and stop on a signal.

#include <poll.h>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace devserver {

/// One worker of the project: its name, the path of its wrangler file, the
/// local-secrets files its server loads with --env-file (a worker whose
/// configuration is not in the project root does not find the project's
/// .dev.vars by itself) and, for the one local runtime, the argument vector
/// that bundles it (run in the project root, never through a shell; empty:
/// nothing to build).
struct WorkerConfig {
    std::string name;
    std::string configPath;
    std::vector<std::string> envFiles;
    std::vector<std::string> build = {};
};

enum class WorkerState {
    Pending,   ///< not started yet (waits for the first worker)
    Starting,  ///< started, has not answered HTTP yet
    Ready,     ///< answers HTTP on its port (with its error and 503 when `why` is set)
    Exited,    ///< its server has ended
};

/// What the session knows of one worker.
struct WorkerStatus {
    std::string name;
    int port = 0;
    WorkerState state = WorkerState::Pending;
    /// How the server ended ("exit status 1"), once it has, or "answers 503".
    std::string exit;
    /// Why it does not serve its build: the last lines of its output that
    /// explain an exit (error lines when there are any, else the last lines),
    /// colour codes removed, or the error a worker answering 503 reports.
    std::vector<std::string> why;
    /// Whether it has answered at least once.
    bool answered = false;
    /// How often its server was started again after losing a start-up race.
    int restarts = 0;
    /// Whether its failure points at one of the project's source files (a
    /// build or load error with a file:line), so a saved edit can fix it.
    bool fixableByEdit = false;

    /// True when it answers with its own build.
    bool serving() const { return state == WorkerState::Ready && why.empty(); }
};

/// Why a worker's server is started again.
enum class Restart {
    LostRace,      ///< it lost a start-up race with the other servers
    FilesChanged,  ///< it had ended and a source file changed since
};

/// What a session reports as it goes; every callback may be left empty.
struct SessionEvents {
    /// Output of the workers for the user, in the pieces it was read in.
    std::function<void(std::string_view)> output;
    /// A worker's server is being started again.
    std::function<void(const WorkerStatus&, Restart)> restarting;
    /// A worker serves its build: it answered for the first time, or again
    /// after it had stopped serving.
    std::function<void(const WorkerStatus&)> ready;
    /// A worker stopped serving: its server ended (Exited) or it answers 503
    /// with an error after a reload (Ready, `why` set).
    std::function<void(const WorkerStatus&)> down;
    /// The runtime rebuilt and reloaded after a source edit, in ms.
    std::function<void(long)> reloaded;
    /// Something went wrong that leaves the session running.
    std::function<void(const std::string&)> warning;
};

/// One running dev session. Not copyable; ends everything it started when
/// destroyed.
class DevSession {
public:
    DevSession() = default;
    virtual ~DevSession() = default;
    DevSession(const DevSession&) = delete;
    DevSession& operator=(const DevSession&) = delete;

    /// Starts the session's first process; a start failure is returned as it is.
    virtual util::Result<void> start() = 0;
    /// Waits up to `timeout` for something to happen in the session or for
    /// one of `wake` to become ready (their revents are set), and handles it.
    /// An error means the session cannot go on; everything is ended by then.
    virtual util::Result<void> step(std::chrono::milliseconds timeout, std::vector<pollfd>& wake) = 0;
    /// Ends everything the session started (process groups and
    /// descendants), so its ports are free on return.
    virtual void stop() = 0;
    /// Every worker, in order.
    virtual const std::vector<WorkerStatus>& workers() const = 0;

    /// True once every worker has come up or failed (Ready or Exited).
    bool settled() const;
    /// True when every worker serves its build.
    bool allReady() const;
    /// The names of the workers started but not answering yet.
    std::vector<std::string> starting() const;
    /// The names of the workers not started yet (they wait for the first).
    std::vector<std::string> pending() const;
};

}  // namespace devserver
