#include "project/credentials.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "project/config_edit.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace project {

util::Result<std::string> credentialsPath() {
    auto home = util::homeDir();
    if (!home) return util::fail(home.error());
    return util::joinPath(util::joinPath(*home, ".oakhollow"), "credentials.json");
}

util::Result<std::optional<Credentials>> LoadCredentials() {
    auto path = credentialsPath();
    if (!path) return util::fail(path.error());
    if (!util::pathExists(*path)) return std::optional<Credentials>();
    auto text = util::readFile(*path);
    if (!text) return util::fail(text.error());
    auto key = util::textMember(*text, "api_key");
    if (!key) return util::fail(key.error());
    if (key->empty()) return std::optional<Credentials>();
    return std::optional<Credentials>(Credentials{*key});
}

namespace {

/// Sets path's mode outright: a directory or file that an earlier tool, a
/// copy or a restore left readable to others must not stay so.
util::Result<void> makePrivate(const std::string& path, mode_t mode) {
    if (::chmod(path.c_str(), mode) != 0) return util::fail(util::osError("chmod", path, errno));
    return util::ok();
}

}  // namespace

util::Result<void> SaveCredentials(const std::string& apiKey) {
    auto path = credentialsPath();
    if (!path) return util::fail(path.error());
    const std::string dir = util::dirName(*path);
    auto made = util::mkdirAll(dir, 0700);
    if (!made) return util::fail(made.error());
    auto privateDir = makePrivate(dir, 0700);
    if (!privateDir) return privateDir;
    // The stored login is always 0600, whatever an earlier copy or restore
    // left behind, and the new key is never readable by others on the way.
    std::string content = "{\n  \"api_key\": " + util::jsonText(apiKey) + "\n}";
    return util::writePrivateFileAtomic(*path, content, 0600);
}

std::string GetAPIKey() {
    const char* env = std::getenv("OAKHOLLOW_API_KEY");
    if (env != nullptr && env[0] != '\0') return env;

    std::string fromToml = project::GetApiKeyFromToml();
    if (!fromToml.empty()) return fromToml;

    auto stored = LoadCredentials();
    if (stored && *stored) return (*stored)->APIKey;
    return "";
}

}  // namespace project
