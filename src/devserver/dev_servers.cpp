#include "devserver/dev_servers.hpp"

#include "util/files.hpp"

namespace devserver {

WranglerDevOptions serverOptions(std::size_t index, const WorkerConfig& worker, const std::string& stateRoot) {
    WranglerDevOptions options;
    if (index > 0) {
        options.inspectorPort = 0;
        options.persistTo = util::joinPath(stateRoot, "state-" + worker.name);
    }
    return options;
}

util::Result<void> startServers(const std::vector<WorkerConfig>& workers, int basePort, const std::string& stateRoot,
                                ServerProcesses& servers, const ServerStarter& start,
                                const std::function<void(const WorkerConfig&, int port)>& onStarted) {
    for (std::size_t i = 0; i < workers.size(); ++i) {
        const int port = basePort + static_cast<int>(i);
        auto child = start(workers[i].configPath, port, serverOptions(i, workers[i], stateRoot));
        if (!child) {
            servers.killAll();
            return util::fail(child.error());
        }
        servers.add(child->release());
        if (onStarted) onStarted(workers[i], port);
    }
    return util::ok();
}

}  // namespace devserver
