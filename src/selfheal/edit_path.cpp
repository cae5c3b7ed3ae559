#include "selfheal/edit_path.hpp"

#include <cerrno>

#include "agent/project_path.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace selfheal {

util::Result<std::string> resolveEditPath(const std::string& root, const std::string& path) {
    // An empty path names no file (rather than the project directory).
    if (path.empty()) return util::fail(util::osError("open", path, ENOENT));
    return agent::resolveWritableInsideProject(root, path);
}

std::string shownEditPath(const std::string& root, const std::string& path) {
    auto target = resolveEditPath(root, path);
    if (!target) return util::printable(path) + " (refused: " + util::printable(target.error().message()) + ")";
    std::string shown = *target;
    if (util::startsWith(shown, root + "/")) shown = shown.substr(root.size() + 1);
    // The resolved path is made of names that exist or came through the
    // check above, so escaping only guards against a link's own name.
    return util::printable(shown);
}

}  // namespace selfheal
