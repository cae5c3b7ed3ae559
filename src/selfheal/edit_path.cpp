#include "selfheal/edit_path.hpp"

#include <cerrno>

#include "agent/project_path.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace selfheal {

util::Result<std::string> resolveEditPath(const std::string& root, const std::string& path) {
    // An empty path names no file (rather than the project directory).
    if (path.empty()) return util::fail(util::osError("open", path, ENOENT));
    auto resolved = agent::resolveInsideProject(root, path);
    if (!resolved) return util::fail(resolved.error());
    const std::string base = root == "/" ? root : root + "/";
    for (const char* dir : {".git", ".oakhollow"}) {
        const std::string guarded = base + dir;
        if (*resolved == guarded || util::startsWith(*resolved, guarded + "/")) {
            return util::fail(path + ": path is inside the project's " + dir + " directory");
        }
    }
    return resolved;
}

}  // namespace selfheal
