#pragma once
// Neon's public HTTP API: creating a managed Postgres project and choosing a
// connection string from the answer, plus the names under which the new
// database enters oakhollow.toml and the user's .env file.

#include <cstdint>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace db::neon {

/// Built-in address of Neon's API, used when NEON_API_URL is unset or empty.
inline constexpr const char* kDefaultBaseURL = "https://console.neon.tech";
/// Path of the project collection under the base address.
inline constexpr const char* kProjectsPath = "/api/v2/projects";
/// Where users create Neon API keys.
inline constexpr const char* kAPIKeysURL = "https://console.neon.tech/app/settings/api-keys";
/// Region asked for when the user names none.
inline constexpr const char* kDefaultRegion = "aws-us-west-2";

/// NEON_API_URL when set and not empty (trailing slashes dropped), else
/// kDefaultBaseURL.
std::string BaseURL();

/// The value of NEON_API_KEY; fails with the address of the API-key page
/// when it is unset or empty.
util::Result<std::string> GetAPIKeyFromEnv();

/// Body of a create-project request; empty fields are left out of the JSON.
struct CreateProjectRequest {
    std::string Name;
    std::string RegionID;
    /// {"project":{...}}; the "project" object is always present.
    std::string toJSON() const;
};

/// The created project.
struct Project {
    std::string ID;
    std::string Name;
    std::string RegionID;
    std::string CreatedAt;
};

/// The parts of a connection, as Neon reports them.
struct ConnectionDetails {
    std::string Host;
    std::string DatabaseName;
    std::string User;
    std::string Password;
    std::int64_t Port = 0;
};

/// The decoded answer of a successful create-project request.
struct CreateProjectResponse {
    Project project;
    std::string ConnectionURI;
    /// "connection_uri" of each element of "connection_uris".
    std::vector<std::string> ConnectionURIs;
    /// Per branch, the "connection_uri" of each of its "connection_uris".
    std::vector<std::vector<std::string>> BranchConnectionURIs;
    ConnectionDetails Connection;
    std::string Password;

    /// The first usable connection string: the top-level URI, the first
    /// element of the URI list, the first non-empty URI of any branch, or
    /// one built from the connection parts and the top-level password (user
    /// and password percent-encoded). Empty when there is none.
    std::string GetConnectionString() const;
};

/// Decodes a create-project answer body; unknown keys are ignored.
util::Result<CreateProjectResponse> decodeCreateProjectResponse(const std::string& body);

/// A client of Neon's API for one API key. Requests have no time limit.
class Client {
public:
    explicit Client(std::string apiKey) : m_apiKey(std::move(apiKey)) {}

    /// POSTs a new project to BaseURL() + kProjectsPath. Success is status
    /// 201 exactly; any other status fails with "API error (<status>): <body>".
    util::Result<CreateProjectResponse> CreateProject(const std::string& name, const std::string& region) const;

private:
    std::string m_apiKey;
};

/// The .env variable for database name: "-" becomes "_", upper-cased, then
/// "_DATABASE_URL" (my-app-db gives MY_APP_DB_DATABASE_URL).
std::string EnvVarName(const std::string& name);

/// The binding for database name: first character upper-cased and the rest
/// lower-cased, or, when that is longer than 10 bytes, the first two
/// characters upper-cased followed by "DB" (my-database gives MYDB).
std::string BindingName(const std::string& name);

/// Appends a [[postgres_databases]] entry for name that reads its connection
/// string from $envVarName to oakhollow.toml in the working directory, with
/// the whole file rewritten atomically. A name that would break the file's
/// quoting (a quote, a backslash or a control character) is refused.
util::Result<void> addPostgresToConfig(const std::string& name, const std::string& envVarName);

/// Fails unless name can become a database: 1 to 63 letters, digits, '-'
/// and '_', starting with a letter, so the variable it gives (EnvVarName)
/// and its binding resolve. Checked before any request is made.
util::Result<void> CheckDatabaseName(const std::string& name);

/// Fails unless region looks like a Neon region id ("aws-us-east-2"):
/// lower-case letters, digits and '-'.
util::Result<void> CheckRegion(const std::string& region);

/// Fails for a connection string the server sent that cannot stand between
/// double quotes in a .env line: one holding a quote, a backslash, a line
/// break or another control character.
util::Result<void> CheckConnectionString(const std::string& uri);

}  // namespace db::neon
