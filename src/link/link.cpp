/*
 * Reads and writes the project link, a small JSON file holding a project ID at
 * .oakhollow/project.json under the current working directory. Load returns no link when the file
 * is absent or the ID is null, missing or empty; it fails on unreadable files and on JSON of the
 * wrong shape. Save creates the directory and writes the file atomically.
 */
#include "link/link.hpp"

#include "api/json_text.hpp"
#include "util/files.hpp"

namespace projectlink {

namespace {

/// Reads {"project_id": "..."}; null or a missing member gives an empty ID.
util::Result<std::string> decodeID(const std::string& text) {
    auto parsed = api::parseJson(text);
    if (!parsed) return util::fail(parsed.error());
    if (parsed->is_null()) return std::string();
    // A top-level array or number is rejected, while a literal null counts as no link.
    if (!parsed->is_object())
        return util::fail("json: cannot unmarshal " + std::string(parsed->type_name()) + " into an object");
    auto it = parsed->find("project_id");
    if (it == parsed->end() || it->is_null()) return std::string();
    if (!it->is_string()) {
        return util::fail("json: cannot unmarshal " + std::string(it->type_name()) +
                          " into field \"project_id\" of type string");
    }
    return it->get<std::string>();
}

}  // namespace

util::Result<std::string> linkPath() {
    auto cwd = util::currentDir();
    if (!cwd) return util::fail(cwd.error());
    return util::joinPath(util::joinPath(*cwd, ".oakhollow"), "project.json");
}

util::Result<std::optional<ProjectLink>> Load() {
    auto path = linkPath();
    if (!path) return util::fail(path.error());
    if (!util::pathExists(*path)) return std::optional<ProjectLink>();
    auto text = util::readFile(*path);
    if (!text) return util::fail(text.error());
    auto id = decodeID(*text);
    if (!id) return util::fail(id.error());
    // An empty ID is treated the same as no file at all.
    if (id->empty()) return std::optional<ProjectLink>();
    return std::optional<ProjectLink>(ProjectLink{*id});
}

util::Result<void> Save(const std::string& projectID) {
    auto path = linkPath();
    if (!path) return util::fail(path.error());
    auto made = util::mkdirAll(util::dirName(*path), 0755);
    if (!made) return util::fail(made.error());
    // jsonText quotes and escapes the ID, so any string gives valid JSON.
    std::string content = "{\n  \"project_id\": " + api::jsonText(projectID) + "\n}";
    return util::writeFileAtomic(*path, content, 0644);
}

}  // namespace projectlink
