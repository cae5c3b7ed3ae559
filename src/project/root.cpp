#include "project/root.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "util/files.hpp"

namespace project {

namespace {

// Anything at path counts, a link included: a project file that cannot be
// read is reported by the reader, not passed over for a parent's.
bool present(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string findProjectRoot(const std::string& start) {
    std::string dir = start;
    while (!dir.empty()) {
        if (present(util::joinPath(dir, "oakhollow.toml"))) return dir;
        if (dir == "/") break;
        const std::size_t slash = dir.find_last_of('/');
        if (slash == std::string::npos) break;
        dir = slash == 0 ? "/" : dir.substr(0, slash);
    }
    return "";
}

util::Result<void> enterProjectRoot(bool allowWrangler) {
    auto cwd = util::currentDir();
    if (!cwd) return util::fail(cwd.error());
    const std::string root = findProjectRoot(*cwd);
    if (root.empty()) {
        if (allowWrangler && (present("wrangler.json") || present("wrangler.jsonc") || present("wrangler.toml"))) {
            return util::ok();
        }
        return util::fail(kNotAProject);
    }
    // The project's files are confined to the project, wherever in it the
    // command was started.
    util::setProjectRoot(root);
    if (root == *cwd) return util::ok();
    if (::chdir(root.c_str()) != 0) return util::fail(util::osError("chdir", root, errno));
    // Children (npx, wrangler) read PWD for the folder they run in.
    ::setenv("PWD", root.c_str(), 1);
    return util::ok();
}

}  // namespace project
