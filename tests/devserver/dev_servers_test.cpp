#include "devserver/dev_servers.hpp"

#include <unistd.h>
#include <csignal>

#include <gtest/gtest.h>

#include "devserver/process_tree.hpp"
#include "support/background.hpp"

namespace {

using devserver::WorkerConfig;
using devserver::WranglerDevOptions;

// A stand-in server: a shell leading its own group, with a child in the
// group and a grandchild that moved into a session of its own.
util::Result<util::ChildProcess> startStandIn() {
    util::ProcessSpec spec;
    spec.argv = {"/bin/sh", "-c", "/usr/bin/setsid /usr/bin/sleep 300 & /usr/bin/sleep 300 & wait"};
    // Nothing of the stand-in may keep the test's output open: a sleep that
    // slipped out of its group before a kill would hold ctest's pipe for
    // its whole life.
    spec.in = spec.out = spec.err = util::Stream::Null;
    spec.group = util::ProcessGroup::New;
    return util::startProcess(spec);
}

// Waits until pid has n descendants (its children need a moment to appear).
// For the stand-in, also until the grandchild has left the group: until its
// setsid call has run it still shows the group it was forked in.
std::vector<devserver::ProcessInfo> waitForDescendants(pid_t pid, std::size_t n) {
    auto settled = [&](const std::vector<devserver::ProcessInfo>& found) {
        if (found.size() < n) return false;
        for (const auto& p : found) {
            if (p.pgid != pid) return true;
        }
        return false;
    };
    auto found = devserver::descendantsOf(pid);
    for (int i = 0; i < 200 && !settled(found); ++i) {
        ::usleep(10000);
        found = devserver::descendantsOf(pid);
    }
    return found;
}

TEST(DevServersTest, OptionsPerWorker) {
    WorkerConfig main{"main", "wrangler.toml"}, api{"api", ".oakhollow/wrangler-api.toml"};
    WranglerDevOptions first = devserver::serverOptions(0, main, ".oakhollow/.wrangler");
    EXPECT_EQ(first.inspectorPort, -1);
    EXPECT_EQ(first.persistTo, "");
    WranglerDevOptions second = devserver::serverOptions(1, api, ".oakhollow/.wrangler");
    EXPECT_EQ(second.inspectorPort, 0);
    EXPECT_EQ(second.persistTo, ".oakhollow/.wrangler/state-api");
}

TEST(DevServersTest, ConsecutivePortsAndRollbackWhenALaterStartFails) {
    std::vector<WorkerConfig> workers{{"main", "a.toml"}, {"api", "b.toml"}, {"auth", "c.toml"}};
    std::vector<std::pair<std::string, int>> calls;
    std::vector<pid_t> started;
    devserver::ServerProcesses servers;
    auto result = devserver::startServers(
        workers, 9000, "state", servers,
        [&](const std::string& config, int port, const WranglerDevOptions&) -> util::Result<util::ChildProcess> {
            calls.emplace_back(config, port);
            if (config == "c.toml") return util::fail("failed to start wrangler: boom");
            auto child = startStandIn();
            if (child) started.push_back(child->pid());
            return child;
        },
        [&](const WorkerConfig& w, int port) { calls.emplace_back("started " + w.name, port); });

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "failed to start wrangler: boom");
    EXPECT_EQ(
        calls,
        (std::vector<std::pair<std::string, int>>{
            {"a.toml", 9000}, {"started main", 9000}, {"b.toml", 9001}, {"started api", 9001}, {"c.toml", 9002}}));
    ASSERT_EQ(started.size(), 2u);
    for (pid_t pid : started) EXPECT_TRUE(testsupport::processEnded(pid)) << pid;
}

TEST(ServerProcessesTest, KillAllEndsGroupsAndDetachedDescendants) {
    auto child = startStandIn();
    ASSERT_TRUE(child);
    auto tree = waitForDescendants(child->pid(), 2);
    ASSERT_EQ(tree.size(), 2u);
    bool detached = false;
    for (const auto& p : tree) detached = detached || p.pgid != child->pid();
    EXPECT_TRUE(detached) << "the setsid grandchild should lead a group of its own";

    devserver::ServerProcesses servers;
    servers.add(child->pid());
    servers.killAll();
    EXPECT_TRUE(testsupport::processEnded(child->pid()));
    for (const auto& p : tree) EXPECT_TRUE(testsupport::processEnded(p.pid)) << p.pid;
}

TEST(ServerProcessesTest, ReadsItsOwnProcess) {
    devserver::ProcessInfo self;
    ASSERT_TRUE(devserver::readProcessInfo(::getpid(), self));
    EXPECT_EQ(self.pid, ::getpid());
    EXPECT_EQ(self.ppid, ::getppid());
    EXPECT_EQ(self.pgid, ::getpgrp());
    EXPECT_GT(self.startTime, 0u);
    EXPECT_FALSE(devserver::readProcessInfo(0, self));
}

}  // namespace
