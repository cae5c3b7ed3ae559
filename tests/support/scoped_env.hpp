#pragma once
// Test helpers that change process-wide state for one scope: an environment
// variable and the working directory.

#include <climits>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace testsupport {

/// Sets (or, with nullptr, removes) an environment variable until the end of scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : m_name(name) {
        if (const char* old = std::getenv(name)) {
            m_old = old;
            m_hadOld = true;
        }
        if (value == nullptr) {
            ::unsetenv(name);
        } else {
            ::setenv(name, value, 1);
        }
    }
    ~ScopedEnv() {
        if (m_hadOld) {
            ::setenv(m_name.c_str(), m_old.c_str(), 1);
        } else {
            ::unsetenv(m_name.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::string m_old;
    bool m_hadOld = false;
};

/// Works in dir until the end of scope.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::string& dir) {
        char buf[PATH_MAX];
        if (::getcwd(buf, sizeof buf) != nullptr) m_old = buf;
        if (::chdir(dir.c_str()) != 0) std::abort();
    }
    ~ScopedCwd() {
        if (!m_old.empty()) (void)::chdir(m_old.c_str());
    }
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

private:
    std::string m_old;
};

}  // namespace testsupport
