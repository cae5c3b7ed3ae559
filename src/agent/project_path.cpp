#include "agent/project_path.hpp"

#include <sys/stat.h>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "util/strings.hpp"

namespace agent {

namespace {

std::string parentOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

std::string child(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

bool isInside(const std::string& root, const std::string& path) {
    if (root == "/") return true;
    return path == root || util::startsWith(path, root + "/");
}

// Directories whose content the model may read but never change.
const char* const kProtectedDirectories[] = {".git", ".oakhollow"};

}  // namespace

util::Result<std::string> resolveInsideProject(const std::string& root, const std::string& path) {
    auto outside = [&] { return util::fail(path + ": path is outside the project directory"); };
    std::string current = (!path.empty() && path.front() == '/') ? std::string("/") : root;
    // Set once a name does not exist: what follows is taken as text.
    bool missing = false;
    for (const std::string& part : util::split(path, "/")) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // current has no links left in it, so its parent is the real one.
            current = parentOf(current);
            // Back in a folder that exists, the names that follow are real
            // again: "missing/../link/x" goes through link, as the kernel and
            // the writer take it.
            struct stat st {};
            if (missing && lstat(current.c_str(), &st) == 0) missing = false;
            continue;
        }
        if (missing) {
            current = child(current, part);
            continue;
        }
        const std::string next = child(current, part);
        struct stat st {};
        if (lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            char resolved[PATH_MAX];
            // A link whose target does not exist could still lead anywhere
            // once written through; refuse it.
            if (!realpath(next.c_str(), resolved)) return outside();
            current = resolved;
        } else {
            // An existing file or directory, or a name that does not exist
            // yet (to be created by a write): taken as it is.
            if (lstat(next.c_str(), &st) != 0) missing = true;
            current = next;
        }
    }
    if (!isInside(root, current)) return outside();
    return current;
}

util::Result<std::string> resolveWritableInsideProject(const std::string& root, const std::string& path) {
    // A name with control characters cannot be shown as it is, so nobody
    // could confirm what would be written.
    if (util::hasControlCharacters(path)) {
        return util::fail(util::printable(path) + ": refusing a path with control characters");
    }
    auto resolved = resolveInsideProject(root, path);
    if (!resolved) return resolved;
    const std::string inside = resolved->size() > root.size() ? resolved->substr(root.size()) : std::string();
    for (const std::string& part : util::split(inside, "/")) {
        // Compared without case: on a case-insensitive mount ".GIT" is .git.
        const std::string folded = util::toLower(part);
        for (const char* name : kProtectedDirectories) {
            if (folded == name) return util::fail(path + ": refusing to write inside " + name);
        }
    }
    return resolved;
}

}  // namespace agent
