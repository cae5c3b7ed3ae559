#pragma once
// The one client of the Oakhollow platform's HTTP API: one operation per
// endpoint, each building its request, sending it and turning the answer into
// a record or an error with a fixed text. No state lives between calls.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace platform {

/// Built-in address of the platform API, used when OAKHOLLOW_API_URL is unset.
inline constexpr const char* kDefaultBaseURL = "https://api.oakhollow.dev";
/// Built-in address of the platform dashboard (project pages: /project/<slug>).
inline constexpr const char* kDashboardURL = "https://app.oakhollow.dev";
/// Built-in address of the platform's admin dashboard (/functions/edit/<id>).
inline constexpr const char* kAdminDashboardURL = "https://admin.oakhollow.dev";
/// The prefix every account key begins with.
inline constexpr const char* kAccountKeyPrefix = "oa_";
/// The prefix every project key begins with.
inline constexpr const char* kProjectKeyPrefix = "op_";

/// Overall limit of every request except the two pulls.
inline constexpr long kRequestTimeoutMs = 10000;

/// The platform API's base address: OAKHOLLOW_API_URL when set and not
/// empty (read on every call), else kDefaultBaseURL. Paths are appended as
/// they stand, so the address carries no trailing slash.
std::string BaseURL();

/// Answer of Validate.
struct ValidateResponse {
    std::string KeyType;  ///< "account" or "project"
    std::string ProjectID;
    std::string ProjectName;
    std::string Slug;
    std::string URL;
    std::string UserID;
    std::string Email;
    std::string Name;
    std::string Message;
};

struct Collection {
    std::string ID;
    std::string Name;
    std::string Slug;
    std::string SchemaComponentID;
    std::optional<std::string> Schema;  ///< none when the platform sent null or nothing
};

struct Hook {
    std::string ID;
    std::string Name;
    std::string Slug;
    std::string EventType;
    std::string Type;
    long long IsPublic = 0;
    std::vector<std::string> AllowedMethods;
};

/// Answer of GetProjectMetadata.
struct ProjectMetadata {
    std::string ProjectID;
    std::string Name;
    std::vector<Collection> Collections;
    std::vector<Hook> Hooks;
};

struct DeployProject {
    std::string ID;
    std::string Name;
    std::string Slug;
};

/// Answer of Deploy.
struct DeployResponse {
    bool Success = false;
    std::string ScriptName;
    std::string URL;
    DeployProject Project;
    std::string PublicURL;  ///< where the deployed worker answers
    std::string Env;
};

/// Answer of CreateProject.
struct CreateProjectResponse {
    std::string ID;
    std::string Name;
    std::string Slug;
};

/// One function of the community registry, as sent and received.
// The check reads ordered_json's invariant assertions as throws; its move
// operations cannot throw.
struct CommunityFunction {  // NOLINT(bugprone-exception-escape)
    std::string ID;
    std::string Slug;
    std::string Name;
    std::string Description;
    std::string Readme;
    std::string Category;
    std::vector<std::string> Tags;
    std::string Language;
    std::string Runtime;
    std::string Code;
    /// The function's manifest, or null.
    nlohmann::ordered_json ConfigSchema;
    std::string License;
    std::string Version;
    std::string Status;
    std::string AuthorUsername;
    std::string URL;
};

/// Answer of CommunityPush.
struct CommunityPushResponse {
    std::string ID;
    std::string Slug;
    std::string Author;
    std::string Status;
    std::string URL;
};

/// Checks an API key. With DEBUG=true prints one line naming at most the
/// key's first four characters and the request address.
util::Result<ValidateResponse> Validate(const std::string& apiKey);

/// Reports a failure record ("logs", "os", "projectId"); callers ignore the result.
util::Result<void> SendTelemetry(const std::string& apiKey, const std::string& projectID, const std::string& logs);

/// Fetches a project's collections and hooks; an empty slug asks for the key's project.
util::Result<ProjectMetadata> GetProjectMetadata(const std::string& apiKey, const std::string& projectSlug);

/// Uploads a built worker file as a multipart form.
util::Result<DeployResponse> Deploy(const std::string& apiKey, const std::string& workerPath, const std::string& env,
                                    const std::string& name, bool isPublic, bool isPrivate);

/// Creates a platform project.
util::Result<CreateProjectResponse> CreateProject(const std::string& apiKey, const std::string& name);

/// Sends a function to the registry as a draft.
util::Result<CommunityPushResponse> CommunityPush(const std::string& apiKey, const CommunityFunction& fn);

/// Fetches username/slug from the registry (no time limit).
util::Result<CommunityFunction> CommunityPull(const std::string& username, const std::string& slug);

/// Fetches a function by slug alone (no time limit).
util::Result<CommunityFunction> CommunityPullNoAuth(const std::string& slug);

/// Publishes a draft function, named by ID or slug.
util::Result<void> CommunityPublish(const std::string& apiKey, const std::string& idOrSlug);

/// The JSON form of a function as sent: every member, in the registry's order.
nlohmann::ordered_json communityFunctionToJson(const CommunityFunction& fn);

}  // namespace platform
