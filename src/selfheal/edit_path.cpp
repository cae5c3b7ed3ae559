#include "selfheal/edit_path.hpp"

#include <cerrno>

#include "agent/project_path.hpp"
#include "util/files.hpp"

namespace selfheal {

util::Result<std::string> resolveEditPath(const std::string& root, const std::string& path) {
    // An empty path names no file (rather than the project directory).
    if (path.empty()) return util::fail(util::osError("open", path, ENOENT));
    return agent::resolveWritableInsideProject(root, path);
}

}  // namespace selfheal
