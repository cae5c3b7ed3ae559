/*
 * Creates a Neon Postgres project over the Neon HTTP API and records it in oakhollow.toml.
 * CreateProject serialises a CreateProjectRequest, posts it with a bearer key to BaseURL, and
 * decodes the reply into a CreateProjectResponse. GetConnectionString then picks one connection
 * URI from that response. EnvVarName and BindingName derive the names that addPostgresToConfig
 * writes as a new postgres_databases table. The Check functions validate a database name, a region
 * and a returned connection string.
 */
#include "db/neon.hpp"

#include <cstdlib>
#include <utility>

#include <nlohmann/json.hpp>

#include "db/postgres_url.hpp"
#include "project/config_edit.hpp"
#include "util/files.hpp"
#include "util/http.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace db::neon {
namespace {

using nlohmann::json;

using Fields = util::JsonFields<json>;

// The "connection_uri" of each element of the array member key.
void uriList(Fields& fields, const char* key, std::vector<std::string>& uris) {
    const json* list = fields.array(key);
    if (!list) return;
    for (const json& element : *list) {
        // Stops at the first element that fails the element check, keeping the URIs gathered
        // before it.
        if (!fields.element(key, element)) return;
        std::string uri;
        // Each element adds exactly one entry, left empty unless str fills it, and
        // GetConnectionString passes over empty entries.
        Fields(element, fields.error()).str("connection_uri", uri);
        uris.push_back(uri);
    }
}

// These map ASCII letters only, with no dependence on the C locale, and leave every other byte
// unchanged.
char asciiUpper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string BaseURL() {
    const char* env = std::getenv("NEON_API_URL");
    // An unset or empty NEON_API_URL falls back to kDefaultBaseURL. Trailing slashes are then
    // trimmed, so a value ending in "//" loses both before callers append a path.
    std::string base = env && *env ? env : kDefaultBaseURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

util::Result<std::string> GetAPIKeyFromEnv() {
    const char* key = std::getenv("NEON_API_KEY");
    // A variable that is set but empty is treated the same as an unset one.
    if (!key || !*key) {
        return util::fail(std::string("NEON_API_KEY environment variable not set. Get your API key from ") +
                          kAPIKeysURL);
    }
    return std::string(key);
}

std::string CreateProjectRequest::toJSON() const {
    // An empty Name or RegionID is omitted rather than sent as an empty string, so with both empty
    // the body is {"project":{}}.
    json project = json::object();
    if (!Name.empty()) project["name"] = Name;
    if (!RegionID.empty()) project["region_id"] = RegionID;
    return util::jsonTextSorted(json{{"project", project}});
}

std::string CreateProjectResponse::GetConnectionString() const {
    // Preference order is the top-level URI, then the first connection_uris entry, then the first
    // non-empty branch URI, then a string built from Connection.
    if (!ConnectionURI.empty()) return ConnectionURI;
    // Only the front entry is considered: if it is empty, the search moves on to the branches even
    // when later entries are set.
    if (!ConnectionURIs.empty() && !ConnectionURIs.front().empty()) return ConnectionURIs.front();
    for (const auto& branch : BranchConnectionURIs) {
        for (const auto& uri : branch) {
            if (!uri.empty()) return uri;
        }
    }
    if (Connection.Host.empty() || Password.empty()) return "";
    return util::format("postgresql://%s:%s@%s:%lld/%s", util::percentEncode(Connection.User).c_str(),
                        util::percentEncode(Password).c_str(), Connection.Host.c_str(),
                        static_cast<long long>(Connection.Port), Connection.DatabaseName.c_str());
}

util::Result<CreateProjectResponse> decodeCreateProjectResponse(const std::string& body) {
    return util::decodeObject<CreateProjectResponse, json>(body, [](Fields& doc, CreateProjectResponse& r) {
        // Every sub-reader shares doc.error(), so a failure inside a nested object is reported for
        // the whole decode.
        if (const json* project = doc.object("project")) {
            Fields p(*project, doc.error());
            p.str("id", r.project.ID);
            p.str("name", r.project.Name);
            p.str("region_id", r.project.RegionID);
            p.str("created_at", r.project.CreatedAt);
        }
        doc.str("connection_uri", r.ConnectionURI);
        uriList(doc, "connection_uris", r.ConnectionURIs);
        if (const json* branches = doc.array("branches")) {
            for (const json& branch : *branches) {
                if (!doc.element("branches", branch)) break;
                Fields b(branch, doc.error());
                // One inner list is added per branch, even an empty one, so the indices of
                // BranchConnectionURIs follow the branches array.
                r.BranchConnectionURIs.emplace_back();
                uriList(b, "connection_uris", r.BranchConnectionURIs.back());
            }
        }
        if (const json* conn = doc.object("connection")) {
            Fields c(*conn, doc.error());
            c.str("host", r.Connection.Host);
            c.str("database_name", r.Connection.DatabaseName);
            c.str("user", r.Connection.User);
            c.str("password", r.Connection.Password);
            long long port = r.Connection.Port;
            c.integer("port", port);
            r.Connection.Port = port;
        }
        doc.str("password", r.Password);
    });
}

util::Result<CreateProjectResponse> Client::CreateProject(const std::string& name, const std::string& region) const {
    util::HttpRequest request;
    request.method = "POST";
    request.url = BaseURL() + kProjectsPath;
    request.headers = {
        {"Authorization", "Bearer " + m_apiKey}, {"Content-Type", "application/json"}, {"Accept", "application/json"}};
    request.body = CreateProjectRequest{name, region}.toJSON();

    auto response = util::httpDo(request);
    // A timeout gets its own message because the POST may already have created the project, and a
    // blind retry could create a second one.
    if (!response && util::isTimeout(response.error())) {
        return util::fail(util::Error::wrap("failed to create project", response.error()).message() +
                          "; the project may or may not have been created: look in the Neon console before "
                          "trying again");
    }
    if (!response) return util::wrapErr("failed to create project", response.error());
    // Only 201 counts as success. Any other status, including other 2xx codes, is reported with an
    // excerpt of the body.
    if (response->status != 201) {
        return util::fail(
            util::format("API error (%ld): %s", response->status, util::bodyExcerpt(response->body).c_str()));
    }
    auto decoded = decodeCreateProjectResponse(response->body);
    if (!decoded) return util::wrapErr("failed to decode response", decoded.error());
    return decoded;
}

// Only '-' is replaced, with '_'. For example, "my-db" gives "MY_DB_DATABASE_URL".
std::string EnvVarName(const std::string& name) {
    std::string out;
    for (char c : name) out += c == '-' ? '_' : asciiUpper(c);
    return out + "_DATABASE_URL";
}

// The name is capitalised when the result is at most 10 characters, for example "orders" gives
// "Orders". A longer name falls back to its first two characters uppercased plus "DB", so
// "analytics-db" gives "ANDB".
std::string BindingName(const std::string& name) {
    if (name.empty()) return "";
    std::string binding(1, asciiUpper(name[0]));
    for (std::size_t i = 1; i < name.size(); ++i) binding += asciiLower(name[i]);
    if (binding.size() <= 10) return binding;
    std::string shortName;
    for (std::size_t i = 0; i < 2 && i < name.size(); ++i) shortName += asciiUpper(name[i]);
    return shortName + "DB";
}

util::Result<void> addPostgresToConfig(const std::string& name, const std::string& envVarName) {
    if (name.empty()) return util::fail("database name cannot be empty");
    for (unsigned char c : name) {
        // The binding is derived from the name: a quote, backslash or
        // control character could never name a binding the Worker can use.
        if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f) {
            return util::fail("database name " + util::quote(name) + " cannot be written to oakhollow.toml");
        }
    }
    // The file is looked up relative to the current working directory.
    if (!util::pathExists("oakhollow.toml")) return util::fail("oakhollow.toml not found in current directory");
    auto content = util::readFile("oakhollow.toml");
    if (!content) return util::fail(content.error());
    // The editor quotes every value the way the reader decodes it.
    const std::string text = project::appendTable(*content + "\n", "# Neon Postgres Database", "[[postgres_databases]]",
                                                  {{"binding", project::tomlQuote(BindingName(name))},
                                                   {"connection_string", project::tomlQuote("$" + envVarName)},
                                                   {"pool_size", "10"}});
    // The whole file is rewritten through writeFileAtomic rather than edited in place.
    return util::writeFileAtomic("oakhollow.toml", text);
}

util::Result<void> CheckDatabaseName(const std::string& name) {
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    // The name must be 1 to 63 characters, start with a letter and otherwise use only letters,
    // digits, '-' and '_'. For example, "1db" fails and "db_1" passes.
    bool valid = !name.empty() && name.size() <= 63 && letter(name[0]);
    for (char c : name) {
        if (!(letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_')) valid = false;
    }
    if (valid) return util::ok();
    return util::fail("invalid database name " + util::quote(name) +
                      ": use 1 to 63 letters, digits, '-' and '_', starting with a letter");
}

util::Result<void> CheckRegion(const std::string& region) {
    // Empty leaves the choice to Neon, as an empty --region always did.
    bool valid = region.size() <= 63;
    for (char c : region) {
        // Only lowercase letters, digits and '-' are allowed, so "US-East" fails on its capitals.
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) valid = false;
    }
    if (valid) return util::ok();
    return util::fail("invalid region " + util::quote(region) + ": use a Neon region id such as aws-us-east-2");
}

util::Result<void> CheckConnectionString(const std::string& uri) {
    // The string is refused whenever CheckConnectionStringCharacters returns false.
    if (CheckConnectionStringCharacters(uri)) return util::ok();
    return util::fail("Neon returned a connection string holding a quote, backslash or line break; refusing it");
}

}  // namespace db::neon
