#include "devserver/process_tree.hpp"

#include <dirent.h>
#include <algorithm>
#include <cctype>
#include <csignal>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace devserver {
namespace {

std::vector<ProcessInfo> allProcesses() {
    std::vector<ProcessInfo> all;
    DIR* dir = ::opendir("/proc");
    if (!dir) return all;
    while (dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (!std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        ProcessInfo info;
        if (readProcessInfo(static_cast<pid_t>(std::atol(name)), info)) all.push_back(info);
    }
    ::closedir(dir);
    return all;
}

bool sameProcessAlive(const ProcessInfo& recorded) {
    ProcessInfo now;
    return readProcessInfo(recorded.pid, now) && now.startTime == recorded.startTime && now.state != 'Z';
}

}  // namespace

bool readProcessInfo(pid_t pid, ProcessInfo& info) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!in || !std::getline(in, line)) return false;
    // The command name stands in parentheses and may itself hold spaces or
    // parentheses, so the fields are read after the last ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(line.substr(close + 1));
    std::string state;
    long ppid = 0, pgrp = 0;
    fields >> state >> ppid >> pgrp;
    // Fields 6 to 21 come before starttime (field 22).
    std::string skip;
    for (int i = 6; i <= 21; ++i) fields >> skip;
    std::uint64_t start = 0;
    fields >> start;
    if (!fields || state.empty()) return false;
    info.pid = pid;
    info.ppid = static_cast<pid_t>(ppid);
    info.pgid = static_cast<pid_t>(pgrp);
    info.state = state[0];
    info.startTime = start;
    return true;
}

std::vector<ProcessInfo> descendantsOf(pid_t root) {
    auto all = allProcesses();
    std::multimap<pid_t, const ProcessInfo*> children;
    for (const auto& p : all) children.emplace(p.ppid, &p);
    std::vector<ProcessInfo> found;
    std::vector<pid_t> queue{root};
    std::set<pid_t> seen{root};
    while (!queue.empty()) {
        pid_t parent = queue.back();
        queue.pop_back();
        auto range = children.equal_range(parent);
        for (auto it = range.first; it != range.second; ++it) {
            const ProcessInfo& child = *it->second;
            if (!seen.insert(child.pid).second) continue;
            if (child.state != 'Z') found.push_back(child);
            queue.push_back(child.pid);
        }
    }
    return found;
}

void ServerProcesses::add(pid_t pid) {
    if (pid > 0) m_servers.push_back(pid);
}

void ServerProcesses::forget(pid_t pid) {
    m_servers.erase(std::remove(m_servers.begin(), m_servers.end(), pid), m_servers.end());
}

void ServerProcesses::refresh() {
    for (pid_t server : m_servers) {
        for (const auto& p : descendantsOf(server)) m_recorded[p.pid] = p;
    }
}

void ServerProcesses::killAll(std::chrono::milliseconds grace) {
    // Freeze each server's group, then record the tree: once a server dies
    // its children lose their parent link and could no longer be found, and
    // a frozen group cannot start (and detach) another one meanwhile.
    for (pid_t server : m_servers) ::kill(-server, SIGSTOP);
    refresh();
    for (pid_t server : m_servers) ::kill(-server, SIGKILL);
    for (const auto& [pid, info] : m_recorded) {
        if (!sameProcessAlive(info)) continue;
        ::kill(pid, SIGKILL);
        bool ownGroup = info.pgid == pid;
        bool serverGroup = false;
        for (pid_t server : m_servers) serverGroup = serverGroup || info.pgid == server;
        if (ownGroup && !serverGroup) ::kill(-pid, SIGKILL);
    }

    // The servers are not reaped here (their owners do that, and only then
    // may their pids be reused): a zombie counts as gone.
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (true) {
        bool anyAlive = false;
        for (pid_t server : m_servers) {
            ProcessInfo info;
            anyAlive = anyAlive || (readProcessInfo(server, info) && info.state != 'Z');
        }
        for (const auto& [pid, info] : m_recorded) anyAlive = anyAlive || sameProcessAlive(info);
        if (!anyAlive || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Forget what is gone, so a later call cannot signal a reused pid.
    for (auto it = m_recorded.begin(); it != m_recorded.end();) {
        it = sameProcessAlive(it->second) ? std::next(it) : m_recorded.erase(it);
    }
}

}  // namespace devserver
