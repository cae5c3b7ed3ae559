/*
 * Installs npm packages once into named folders under the test cache and hands their paths to
 * tests. npmFixture holds an exclusive file lock for the whole check and install. It treats a
 * folder as ready only when both its .installed marker and the needed path exist.
 * wranglerNodeModules and linkWranglerInto build on it.
 */
#include "support/wrangler_fixture.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <cstdlib>

#include "support/e2e.hpp"
#include "util/files.hpp"
#include "util/process.hpp"

namespace testsupport {
namespace {

// The release the one-runtime dev session is tested with (the templates pin it too).
constexpr const char* kWranglerPackage = "wrangler@~4.173.1";

// Blocks in the constructor until it holds an exclusive flock on the file, and releases it by
// closing the descriptor. If the file cannot be opened, it holds nothing and the caller goes on
// unlocked.
class FileLock {
public:
    explicit FileLock(const std::string& path) : m_fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        if (m_fd >= 0) ::flock(m_fd, LOCK_EX);
    }
    ~FileLock() {
        if (m_fd >= 0) ::close(m_fd);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int m_fd;
};

}  // namespace

std::string testCacheDir() {
    // An empty OAKHOLLOW_TEST_CACHE counts as unset.
    if (const char* dir = std::getenv("OAKHOLLOW_TEST_CACHE"); dir && *dir) return dir;
    auto home = util::homeDir();
    return util::joinPath(home ? *home : "/tmp", ".cache/oakhollow-test");
}

std::string npmFixture(const std::string& name, const std::string& package, const std::string& needed,
                       std::string* error) {
    auto failWith = [&](const std::string& why) {
        if (error) *error = why;
        return std::string();
    };
    if (node22Bin().empty()) return failWith("OAKHOLLOW_NODE22_BIN is not set (run through scripts/test.sh)");
    std::string dir = util::joinPath(testCacheDir(), name);
    std::string marker = util::joinPath(dir, ".installed");
    std::string wanted = util::joinPath(dir, needed);
    if (!util::mkdirAll(dir)) return failWith("cannot create " + dir);

    FileLock lock(util::joinPath(dir, ".lock"));
    // Checked only after taking the lock, so a process that waited behind another's install sees
    // the marker and returns without installing again.
    if (util::pathExists(marker) && util::pathExists(wanted)) return dir;

    (void)util::writeFileAtomic(util::joinPath(dir, "package.json"),
                                "{\"name\":\"oakhollow-" + name + "\",\"private\":true}\n");
    RunOptions options;
    options.dir = dir;
    options.env["PATH"] = pathWithNode22();
    const char* npmCache = std::getenv("npm_config_cache");
    options.env["npm_config_cache"] = npmCache && *npmCache ? npmCache : util::joinPath(testCacheDir(), "npm");
    auto r = runProgram({"npm", "install", "--no-audit", "--no-fund", "--loglevel=error", package}, options);
    // The marker is written only after this check passes, so a failed or interrupted install is
    // retried on the next call.
    if (r.exitCode != 0 || !util::pathExists(wanted)) return failWith("npm install " + package + " failed: " + r.err);
    (void)util::writeFileAtomic(marker, "");
    return dir;
}

std::string wranglerNodeModules(std::string* error) {
    std::string dir = npmFixture("wrangler-fixture", kWranglerPackage, "node_modules/.bin/wrangler", error);
    return dir.empty() ? dir : util::joinPath(dir, "node_modules");
}

bool linkWranglerInto(const std::string& projectDir, std::string* error) {
    std::string modules = wranglerNodeModules(error);
    if (modules.empty()) return false;
    std::string link = util::joinPath(projectDir, "node_modules");
    // symlink fails when projectDir already has a node_modules entry.
    if (::symlink(modules.c_str(), link.c_str()) != 0) {
        if (error) *error = "symlink " + link + " failed";
        return false;
    }
    return true;
}

}  // namespace testsupport
