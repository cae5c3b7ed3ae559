/*
 * Finds the API key for the CLI by trying three sources in turn: the OAKHOLLOW_API_KEY environment
 * variable, then devserver::GetApiKeyFromToml, then a credentials.json file under the user's home
 * directory. Load and Save both locate that file through credentialsPath. Save writes the file,
 * and Load reads it back through decodeKey.
 */
#include "credentials/credentials.hpp"

#include <cstdlib>

#include "api/json_text.hpp"
#include "devserver/config_edit.hpp"
#include "util/files.hpp"

namespace credentials {

namespace {

/// Reads {"api_key": "..."}; null or a missing member gives an empty key.
util::Result<std::string> decodeKey(const std::string& text) {
    auto parsed = api::parseJson(text);
    if (!parsed) return util::fail(parsed.error());
    // A JSON null document is treated like a file with no key, so Load reports no credentials
    // instead of an error.
    if (parsed->is_null()) return std::string();
    if (!parsed->is_object())
        return util::fail("json: cannot unmarshal " + std::string(parsed->type_name()) + " into an object");
    auto it = parsed->find("api_key");
    if (it == parsed->end() || it->is_null()) return std::string();
    if (!it->is_string()) {
        return util::fail("json: cannot unmarshal " + std::string(it->type_name()) +
                          " into field \"api_key\" of type string");
    }
    return it->get<std::string>();
}

}  // namespace

util::Result<std::string> credentialsPath() {
    auto home = util::homeDir();
    if (!home) return util::fail(home.error());
    return util::joinPath(util::joinPath(*home, ".oakhollow"), "credentials.json");
}

util::Result<std::optional<Credentials>> Load() {
    auto path = credentialsPath();
    if (!path) return util::fail(path.error());
    // A missing file means "not logged in", not a failure.
    if (!util::pathExists(*path)) return std::optional<Credentials>();
    auto text = util::readFile(*path);
    if (!text) return util::fail(text.error());
    auto key = decodeKey(*text);
    if (!key) return util::fail(key.error());
    // An empty or null api_key gives the same empty optional as a missing file.
    if (key->empty()) return std::optional<Credentials>();
    return std::optional<Credentials>(Credentials{*key});
}

util::Result<void> Save(const std::string& apiKey) {
    auto path = credentialsPath();
    if (!path) return util::fail(path.error());
    // The directory is created with 0700 and the file is written with 0600, so both are readable
    // by the owner only.
    auto made = util::mkdirAll(util::dirName(*path), 0700);
    if (!made) return util::fail(made.error());
    std::string content = "{\n  \"api_key\": " + api::jsonText(apiKey) + "\n}";
    return util::writeFileAtomic(*path, content, 0600);
}

std::string GetAPIKey() {
    const char* env = std::getenv("OAKHOLLOW_API_KEY");
    if (env != nullptr && env[0] != '\0') return env;

    std::string fromToml = devserver::GetApiKeyFromToml();
    if (!fromToml.empty()) return fromToml;

    auto stored = Load();
    // A Load failure, such as unreadable or malformed JSON, is swallowed here: the caller just
    // gets an empty string.
    if (stored && *stored) return (*stored)->APIKey;
    return "";
}

}  // namespace credentials
