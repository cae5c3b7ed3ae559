#include "db/neon.hpp"

#include <cstdlib>
#include <utility>

#include <nlohmann/json.hpp>

#include "project/config_edit.hpp"
#include "util/files.hpp"
#include "util/http.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace db::neon {
namespace {

using nlohmann::json;

// A member of the wrong type is a decoding error, as in Go's encoding/json;
// a missing or null member leaves the default.
class DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

const json* member(const json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() || it->is_null() ? nullptr : &*it;
}

std::string stringMember(const json& obj, const char* key) {
    const json* v = member(obj, key);
    if (!v) return "";
    if (!v->is_string()) throw DecodeError(std::string("cannot decode ") + v->type_name() + " into \"" + key + "\"");
    return v->get<std::string>();
}

const json* objectMember(const json& obj, const char* key) {
    const json* v = member(obj, key);
    if (v && !v->is_object()) {
        throw DecodeError(std::string("cannot decode ") + v->type_name() + " into \"" + key + "\"");
    }
    return v;
}

// The "connection_uri" of each element of the array obj[key].
std::vector<std::string> uriList(const json& obj, const char* key) {
    std::vector<std::string> uris;
    const json* v = member(obj, key);
    if (!v) return uris;
    if (!v->is_array()) throw DecodeError(std::string("cannot decode ") + v->type_name() + " into \"" + key + "\"");
    for (const auto& element : *v) {
        if (!element.is_null() && !element.is_object()) {
            throw DecodeError(std::string("cannot decode ") + element.type_name() + " into an element of \"" + key +
                              "\"");
        }
        uris.push_back(element.is_null() ? std::string() : stringMember(element, "connection_uri"));
    }
    return uris;
}

char asciiUpper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string BaseURL() {
    const char* env = std::getenv("NEON_API_URL");
    std::string base = env && *env ? env : kDefaultBaseURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

util::Result<std::string> GetAPIKeyFromEnv() {
    const char* key = std::getenv("NEON_API_KEY");
    if (!key || !*key) {
        return util::fail(std::string("NEON_API_KEY environment variable not set. Get your API key from ") +
                          kAPIKeysURL);
    }
    return std::string(key);
}

std::string CreateProjectRequest::toJSON() const {
    json project = json::object();
    if (!Name.empty()) project["name"] = Name;
    if (!RegionID.empty()) project["region_id"] = RegionID;
    return util::jsonTextSorted(json{{"project", project}});
}

std::string CreateProjectResponse::GetConnectionString() const {
    if (!ConnectionURI.empty()) return ConnectionURI;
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
    auto parsed = util::parseJson<json>(body);
    if (!parsed) return util::fail(parsed.error());
    try {
        const json& doc = *parsed;
        if (!doc.is_object()) throw DecodeError(std::string("cannot decode ") + doc.type_name() + " into an object");
        CreateProjectResponse r;
        if (const json* project = objectMember(doc, "project")) {
            r.project.ID = stringMember(*project, "id");
            r.project.Name = stringMember(*project, "name");
            r.project.RegionID = stringMember(*project, "region_id");
            r.project.CreatedAt = stringMember(*project, "created_at");
        }
        r.ConnectionURI = stringMember(doc, "connection_uri");
        r.ConnectionURIs = uriList(doc, "connection_uris");
        if (const json* branches = member(doc, "branches")) {
            if (!branches->is_array())
                throw DecodeError("cannot decode " + std::string(branches->type_name()) + " into \"branches\"");
            for (const auto& branch : *branches) {
                if (!branch.is_null() && !branch.is_object()) {
                    throw DecodeError("cannot decode " + std::string(branch.type_name()) + " into a branch");
                }
                r.BranchConnectionURIs.push_back(branch.is_null() ? std::vector<std::string>{}
                                                                  : uriList(branch, "connection_uris"));
            }
        }
        if (const json* conn = objectMember(doc, "connection")) {
            r.Connection.Host = stringMember(*conn, "host");
            r.Connection.DatabaseName = stringMember(*conn, "database_name");
            r.Connection.User = stringMember(*conn, "user");
            r.Connection.Password = stringMember(*conn, "password");
            if (const json* port = member(*conn, "port")) {
                if (!port->is_number_integer()) {
                    throw DecodeError("cannot decode " + std::string(port->type_name()) + " into \"port\"");
                }
                r.Connection.Port = port->get<std::int64_t>();
            }
        }
        r.Password = stringMember(doc, "password");
        return r;
    } catch (const DecodeError& e) {
        return util::fail(e.what());
    } catch (const std::exception& e) {
        // get<> on a value of another kind; the checks above leave none.
        return util::fail(e.what());
    }
}

util::Result<CreateProjectResponse> Client::CreateProject(const std::string& name, const std::string& region) const {
    util::HttpRequest request;
    request.method = "POST";
    request.url = BaseURL() + kProjectsPath;
    request.headers = {
        {"Authorization", "Bearer " + m_apiKey}, {"Content-Type", "application/json"}, {"Accept", "application/json"}};
    request.body = CreateProjectRequest{name, region}.toJSON();

    auto response = util::httpDo(request);
    if (!response) return util::wrapErr("failed to create project", response.error());
    if (response->status != 201) {
        return util::fail(
            util::format("API error (%ld): %s", response->status, util::bodyExcerpt(response->body).c_str()));
    }
    auto decoded = decodeCreateProjectResponse(response->body);
    if (!decoded) return util::wrapErr("failed to decode response", decoded.error());
    return decoded;
}

std::string EnvVarName(const std::string& name) {
    std::string out;
    for (char c : name) out += c == '-' ? '_' : asciiUpper(c);
    return out + "_DATABASE_URL";
}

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
    if (!util::pathExists("oakhollow.toml")) return util::fail("oakhollow.toml not found in current directory");
    auto content = util::readFile("oakhollow.toml");
    if (!content) return util::fail(content.error());
    // The editor quotes every value the way the reader decodes it.
    const std::string text = project::appendTable(*content + "\n", "# Neon Postgres Database", "[[postgres_databases]]",
                                                  {{"binding", project::tomlQuote(BindingName(name))},
                                                   {"connection_string", project::tomlQuote("$" + envVarName)},
                                                   {"pool_size", "10"}});
    return util::writeFileAtomic("oakhollow.toml", text);
}

util::Result<void> CheckDatabaseName(const std::string& name) {
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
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
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) valid = false;
    }
    if (valid) return util::ok();
    return util::fail("invalid region " + util::quote(region) + ": use a Neon region id such as aws-us-east-2");
}

util::Result<void> CheckConnectionString(const std::string& uri) {
    for (unsigned char c : uri) {
        if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f) {
            return util::fail(
                "Neon returned a connection string holding a quote, backslash or line break; refusing it");
        }
    }
    return util::ok();
}

}  // namespace db::neon
