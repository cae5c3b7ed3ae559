/*
 * Derives the session-wide summaries the command polls from the per-worker status list that the
 * concrete session returns through workers(). Nothing here holds state of its own.
 */
#include "devserver/session.hpp"

#include <algorithm>

namespace devserver {
namespace {

std::vector<std::string> namesIn(const std::vector<WorkerStatus>& workers, WorkerState state) {
    std::vector<std::string> names;
    for (const auto& w : workers) {
        if (w.state == state) names.push_back(w.name);
    }
    return names;
}

}  // namespace

bool DevSession::settled() const {
    const auto& all = workers();
    // Exited counts as settled, so a session whose servers have all ended is settled but not
    // allReady. An empty worker list is both settled and allReady.
    return std::all_of(all.begin(), all.end(), [](const WorkerStatus& w) {
        return w.state == WorkerState::Ready || w.state == WorkerState::Exited;
    });
}

bool DevSession::allReady() const {
    const auto& all = workers();
    return std::all_of(all.begin(), all.end(), [](const WorkerStatus& w) { return w.serving(); });
}

std::vector<std::string> DevSession::starting() const {
    return namesIn(workers(), WorkerState::Starting);
}

std::vector<std::string> DevSession::pending() const {
    return namesIn(workers(), WorkerState::Pending);
}

}  // namespace devserver
