#pragma once
// Helpers for tests that run the real binary: temporary directories, running
// oakhollow with a chosen environment, and the Node 22 toolchain location.

#include <map>
#include <string>
#include <vector>

namespace testsupport {

/// A fresh directory under /tmp, removed (recursively) on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    /// Writes path/relative (creating parent directories).
    void write(const std::string& relative, const std::string& content) const;
    /// Reads path/relative, or empty text.
    std::string read(const std::string& relative) const;
    bool exists(const std::string& relative) const;

private:
    std::string m_path;
};

struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

struct RunOptions {
    std::string dir;                         ///< working directory
    std::map<std::string, std::string> env;  ///< set (or override) these
    std::vector<std::string> unset;          ///< remove these names
    std::string input;                       ///< fed to standard input
    bool cleanEnv = false;                   ///< start from PATH/HOME/CA/proxy vars only
};

/// The built binary.
std::string oakhollowBinary();
/// Source tree root.
std::string sourceDir();

/// Runs `oakhollow args...` to its end and captures both streams.
RunResult runOakhollow(const std::vector<std::string>& args, const RunOptions& options = {});

/// Runs any program (argv[0] on PATH) the same way.
RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options = {});

/// Folder holding Node 22's `node`, `npm`, `npx` ($OAKHOLLOW_NODE22_BIN), or
/// empty when the suite was started without it (tests then GTEST_SKIP).
std::string node22Bin();

/// PATH with node22Bin() first.
std::string pathWithNode22();

/// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();

/// Polls http://127.0.0.1:port/path until it answers (any status) or the
/// time runs out; returns the last status (0 when nothing answered).
int waitForHttp(int port, const std::string& path, int timeoutMs);

}  // namespace testsupport
