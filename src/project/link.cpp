/*
 * Reads and writes the project link as a one-member JSON object at a path built from the working
 * directory, not the project root, so a command run from a subfolder sees no link.
 */
#include "project/link.hpp"

#include "util/files.hpp"
#include "util/json.hpp"

namespace project {

util::Result<std::string> linkPath() {
    auto cwd = util::currentDir();
    if (!cwd) return util::fail(cwd.error());
    return util::joinPath(util::joinPath(*cwd, ".oakhollow"), "project.json");
}

util::Result<std::optional<ProjectLink>> LoadLink() {
    auto path = linkPath();
    if (!path) return util::fail(path.error());
    // A missing file and an empty project_id both give no link rather than an error.
    if (!util::pathExists(*path)) return std::optional<ProjectLink>();
    auto text = util::readFile(*path);
    if (!text) return util::fail(text.error());
    auto id = util::textMember(*text, "project_id");
    if (!id) return util::fail(id.error());
    if (id->empty()) return std::optional<ProjectLink>();
    return std::optional<ProjectLink>(ProjectLink{*id});
}

util::Result<void> SaveLink(const std::string& projectID) {
    auto path = linkPath();
    if (!path) return util::fail(path.error());
    auto made = util::mkdirAll(util::dirName(*path), 0755);
    if (!made) return util::fail(made.error());
    // jsonText escapes the ID so the file stays valid JSON.
    std::string content = "{\n  \"project_id\": " + util::jsonText(projectID) + "\n}";
    return util::writeFileAtomic(*path, content, 0644);
}

}  // namespace project
