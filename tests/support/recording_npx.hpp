#pragma once
// A stand-in for `npx`, put first on PATH by end-to-end tests, that records
// every call (arguments, directory, environment, whole standard input) and
// plays the parts of the tools the CLI runs through it:
//   npx -y wrangler@4.173.1 d1 create NAME   prints a fresh lower-case UUID
//                                            inside wrangler-like text
//   npx -y wrangler@4.173.1 deploy|secret ... succeeds
//   npx esbuild ...                          runs the real esbuild
// Anything else fails with status 97.

#include <map>
#include <string>
#include <vector>

#include "support/e2e.hpp"

namespace testsupport {

struct NpxCall {
    std::vector<std::string> argv;  ///< arguments after "npx"
    std::string dir;                ///< working directory
    std::map<std::string, std::string> env;
    std::string stdinText;     ///< everything read from standard input
    std::string printedID;     ///< the UUID printed by `d1 create`, else empty
    std::string args() const;  ///< argv joined by blanks
};

class RecordingNpx {
public:
    RecordingNpx();
    RecordingNpx(const RecordingNpx&) = delete;
    RecordingNpx& operator=(const RecordingNpx&) = delete;

    /// The folder to put first on PATH.
    std::string binDir() const;
    /// The folder the calls are recorded in (RECORDING_NPX_LOG).
    std::string logDir() const;
    /// Options that run in dir with the stand-in first on PATH (then Node 22,
    /// then the system), a private HOME and a clean environment.
    RunOptions options(const std::string& dir, const std::string& home) const;
    /// The calls so far, in order.
    std::vector<NpxCall> calls() const;

    /// Makes `d1 create NAME` fail (exit 1, a line on standard error).
    static constexpr const char* kFailD1Env = "RECORDING_NPX_FAIL_D1";
    /// Makes every other wrangler call fail with exit 1 when set.
    static constexpr const char* kFailWranglerEnv = "RECORDING_NPX_FAIL_WRANGLER";

private:
    TempDir m_dir;
};

/// The real esbuild (node_modules/.bin/esbuild), installed once from the npm
/// registry into the test cache. Empty with the reason in *error when it
/// cannot be had.
std::string esbuildBinary(std::string* error);

}  // namespace testsupport
