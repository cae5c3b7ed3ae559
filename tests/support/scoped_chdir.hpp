#pragma once
// Runs a test inside another working directory and always comes back, even
// when an assertion returns early.

#include <limits.h>
#include <unistd.h>
#include <string>

#include <gtest/gtest.h>

namespace testsupport {

class ScopedChdir {
public:
    explicit ScopedChdir(const std::string& dir) {
        char buf[PATH_MAX];
        if (getcwd(buf, sizeof buf) != nullptr) m_previous = buf;
        EXPECT_EQ(chdir(dir.c_str()), 0) << "chdir " << dir;
    }
    ~ScopedChdir() {
        if (!m_previous.empty()) {
            EXPECT_EQ(chdir(m_previous.c_str()), 0);
        }
    }
    ScopedChdir(const ScopedChdir&) = delete;
    ScopedChdir& operator=(const ScopedChdir&) = delete;

private:
    std::string m_previous;
};

}  // namespace testsupport
