#include "selfheal/edit_path.hpp"

#include <cerrno>

#include "agent/project_path.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace selfheal {

util::Result<std::string> resolveEditPath(const std::string& root, const std::string& path) {
    // An empty path names no file (rather than the project directory).
    if (path.empty()) return util::fail(util::osError("open", path, ENOENT));
    auto target = agent::resolveWritableInsideProject(root, path);
    if (!target) return target;
    // The writer applies the project boundary on its own; asking it here too
    // means the view never shows a path the writer would then refuse.
    if (auto confined = util::resolveConfined(*target); !confined) return util::fail(confined.error());
    return target;
}

std::string shownEditPath(const std::string& root, const std::string& path) {
    auto target = resolveEditPath(root, path);
    if (!target) return util::printable(path) + " (refused: " + util::printable(target.error().message()) + ")";
    return shownTarget(root, *target);
}

std::string shownTarget(const std::string& root, const std::string& target) {
    std::string shown = target;
    if (util::startsWith(shown, root + "/")) shown = shown.substr(root.size() + 1);
    // The resolved path is made of names that exist or came through the
    // control-character check, so escaping only guards against a link's own
    // name.
    return util::printable(shown);
}

}  // namespace selfheal
