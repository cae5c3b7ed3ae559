/*
 * Tests SignalCatcher, which blocks the signals it is given and hands them over through a pollable
 * descriptor, take() and wait(), and also signalDescription. blocked and unblock read and change
 * the calling thread's mask. Tests use them to check the mask after a catcher is destroyed and to
 * leave SIGUSR1 and SIGUSR2 as they found them.
 */
#include "util/signals.hpp"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#include <csignal>

#include <gtest/gtest.h>

namespace {

bool blocked(int sig) {
    sigset_t current;
    pthread_sigmask(SIG_BLOCK, nullptr, &current);
    return sigismember(&current, sig) == 1;
}

void unblock(int sig) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// wait with a 10 ms limit returns 0 while nothing is pending. After kill, the descriptor polls
// readable and take returns the signal once, then 0. taken() keeps the signal that was taken.
TEST(SignalCatcherTest, TakesAPendingSignalThroughItsDescriptorAndTimedWait) {
    {
        util::SignalCatcher catcher({SIGUSR1});
        EXPECT_TRUE(catcher.catches(SIGUSR1));
        EXPECT_EQ(catcher.wait(std::chrono::milliseconds(10)), 0);
        ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
        ASSERT_GE(catcher.fd(), 0);
        pollfd p{catcher.fd(), POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 5000), 1);
        EXPECT_EQ(catcher.take(), SIGUSR1);
        EXPECT_EQ(catcher.take(), 0);
        EXPECT_EQ(catcher.taken(), SIGUSR1);
    }
    unblock(SIGUSR1);  // it stays blocked once taken
}

// A signal already ignored at construction is neither caught nor blocked. Sending it is discarded,
// so wait times out with 0.
TEST(SignalCatcherTest, LeavesASignalThatStartedOutIgnoredAlone) {
    auto old = std::signal(SIGUSR2, SIG_IGN);
    {
        util::SignalCatcher catcher({SIGUSR1, SIGUSR2});
        EXPECT_TRUE(catcher.catches(SIGUSR1));
        EXPECT_FALSE(catcher.catches(SIGUSR2));
        EXPECT_FALSE(blocked(SIGUSR2));
        // Ignored, so not queued either: nothing is there to take.
        ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
        EXPECT_EQ(catcher.wait(std::chrono::milliseconds(20)), 0);
    }
    std::signal(SIGUSR2, old);
}

// A catcher that took nothing unblocks its signals on destruction. One that took a signal leaves
// it blocked, so a repeat stays pending. A zero-timeout sigtimedwait then removes that pending
// SIGUSR1, because unblocking it while pending would deliver it and its default action ends the
// process.
TEST(SignalCatcherTest, RestoresTheMaskUnlessASignalWasTaken) {
    ASSERT_FALSE(blocked(SIGUSR1));
    { util::SignalCatcher untouched({SIGUSR1}); }
    EXPECT_FALSE(blocked(SIGUSR1));

    {
        util::SignalCatcher catcher({SIGUSR1});
        ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
        EXPECT_EQ(catcher.wait(), SIGUSR1);
        // A second press during shutdown stays pending instead of killing.
        ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    }
    EXPECT_TRUE(blocked(SIGUSR1));
    // Clean up for the other tests: drop the pending one, then unblock.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    timespec none{0, 0};
    EXPECT_EQ(::sigtimedwait(&set, nullptr, &none), SIGUSR1);
    unblock(SIGUSR1);
}

// Named signals get lowercase words, and SIGUSR1 falls back to "signal " plus its number.
TEST(SignalDescriptionTest, NamesSignalsTheWayGoDoes) {
    EXPECT_EQ(util::signalDescription(SIGINT), "interrupt");
    EXPECT_EQ(util::signalDescription(SIGTERM), "terminated");
    EXPECT_EQ(util::signalDescription(SIGHUP), "hangup");
    EXPECT_EQ(util::signalDescription(SIGUSR1), "signal 10");
}

}  // namespace
