/*
 * Talks to the platform's HTTP API. Each public operation fills a Call record with its method,
 * path, key, body or form, accepted statuses and error wording. buildRequest turns the Call into a
 * util::HttpRequest against BaseURL(), and send performs it, returning the body only on an
 * accepted status and turning every other outcome into an error text. decodeRecord then reads the
 * body through util::JsonFields, with one fill function per answer type. Nothing is kept between
 * calls, and BaseURL reads the environment again each time.
 */
#include "platform/client.hpp"

#include <cstdlib>
#include <optional>
#include <utility>

#include "util/files.hpp"
#include "util/http.hpp"
#include "util/json.hpp"
#include "util/output.hpp"

namespace platform {

using Json = nlohmann::ordered_json;

// An empty OAKHOLLOW_API_URL counts as unset, so `OAKHOLLOW_API_URL=` falls back to
// kDefaultBaseURL. The value is returned as it stands, with nothing trimmed.
std::string BaseURL() {
    const char* value = std::getenv("OAKHOLLOW_API_URL");
    if (value != nullptr && value[0] != '\0') return value;
    return kDefaultBaseURL;
}

namespace {

using ObjectReader = util::JsonFields<Json>;

// Fixes the JSON type to ordered_json. fill gets a reader over the answer's top-level object and
// the record to populate.
template <typename Record, typename Fill>
util::Result<Record> decodeRecord(const std::string& body, Fill fill) {
    return util::decodeObject<Record, Json>(body, fill);
}

void fillValidate(ObjectReader& r, ValidateResponse& v) {
    r.str("keyType", v.KeyType);
    r.str("projectId", v.ProjectID);
    r.str("projectName", v.ProjectName);
    r.str("slug", v.Slug);
    r.str("url", v.URL);
    r.str("userId", v.UserID);
    r.str("email", v.Email);
    r.str("name", v.Name);
    r.str("message", v.Message);
}

// The nested readers are built with r.error(), so a failure inside one collection or hook goes to
// the same error as the outer reader. When r.element rejects an item, the whole fill returns at
// once. A bad collection therefore also leaves every hook unread.
void fillMetadata(ObjectReader& r, ProjectMetadata& m) {
    r.str("projectId", m.ProjectID);
    r.str("name", m.Name);
    if (const Json* collections = r.array("collections")) {
        for (const auto& item : *collections) {
            Collection c;
            if (!r.element("collections", item)) return;
            ObjectReader cr(item, r.error());
            cr.str("id", c.ID);
            cr.str("name", c.Name);
            cr.str("slug", c.Slug);
            cr.str("schema_component_id", c.SchemaComponentID);
            // Schema stays an empty optional unless member() finds "schema"; only then is the
            // member read as a string and stored.
            if (cr.member("schema") != nullptr) {
                std::string schema;
                cr.str("schema", schema);
                c.Schema = schema;
            }
            m.Collections.push_back(std::move(c));
        }
    }
    if (const Json* hooks = r.array("hooks")) {
        for (const auto& item : *hooks) {
            Hook h;
            if (!r.element("hooks", item)) return;
            ObjectReader hr(item, r.error());
            hr.str("id", h.ID);
            hr.str("name", h.Name);
            hr.str("slug", h.Slug);
            hr.str("event_type", h.EventType);
            hr.str("type", h.Type);
            hr.integer("is_public", h.IsPublic);
            hr.strings("allowed_methods", h.AllowedMethods);
            m.Hooks.push_back(std::move(h));
        }
    }
}

// Answer of Deploy. When "project" is missing or not an object, the Project fields stay empty;
// otherwise they are read through a reader that shares r's error.
void fillDeploy(ObjectReader& r, DeployResponse& d) {
    r.boolean("success", d.Success);
    r.str("scriptName", d.ScriptName);
    r.str("url", d.URL);
    if (const Json* project = r.object("project")) {
        ObjectReader pr(*project, r.error());
        pr.str("id", d.Project.ID);
        pr.str("name", d.Project.Name);
        pr.str("slug", d.Project.Slug);
    }
    r.str("publicUrl", d.PublicURL);
    r.str("env", d.Env);
}

void fillCreateProject(ObjectReader& r, CreateProjectResponse& p) {
    r.str("id", p.ID);
    r.str("name", p.Name);
    r.str("slug", p.Slug);
}

void fillFunction(ObjectReader& r, CommunityFunction& f) {
    r.str("id", f.ID);
    r.str("slug", f.Slug);
    r.str("name", f.Name);
    r.str("description", f.Description);
    r.str("readme", f.Readme);
    r.str("category", f.Category);
    r.strings("tags", f.Tags);
    r.str("language", f.Language);
    r.str("runtime", f.Runtime);
    r.str("code", f.Code);
    // config_schema is copied as JSON of whatever type it has. When it is absent, ConfigSchema
    // keeps its default-constructed value, which for ordered_json is null.
    if (const Json* schema = r.member("config_schema")) f.ConfigSchema = *schema;
    r.str("license", f.License);
    r.str("version", f.Version);
    r.str("status", f.Status);
    r.str("author_username", f.AuthorUsername);
    r.str("url", f.URL);
}

void fillPushResponse(ObjectReader& r, CommunityPushResponse& p) {
    r.str("id", p.ID);
    r.str("slug", p.Slug);
    r.str("author", p.Author);
    r.str("status", p.Status);
    r.str("url", p.URL);
}

/// The pull answers wrap the record in {"function": ...}.
util::Result<CommunityFunction> decodeWrappedFunction(const std::string& body) {
    // When the "function" member is missing or not an object, the fill does nothing and the result
    // is a default record with every field empty.
    return decodeRecord<CommunityFunction>(body, [](ObjectReader& r, CommunityFunction& f) {
        if (const Json* inner = r.object("function")) {
            ObjectReader fr(*inner, r.error());
            fillFunction(fr, f);
        }
    });
}

/// How a call reports that no answer arrived.
enum class NoAnswer {
    Wrapped,  ///< "request failed: <cause>"
    AsIs,     ///< the cause itself
};

/// What a failed call's message carries after the status.
enum class ErrorBody {
    PlatformMessage,  ///< the platform's "error"."message", else the whole body
    Text,             ///< the whole body
    NotRead,          ///< nothing: "<what> with status <n>"
};

/// One request to the platform and how its answer is judged.
struct Call {
    // The defaults make a GET under the common time limit that accepts only status 200, returns a
    // transport failure's cause unchanged, and quotes the whole body on failure.
    const char* method = "GET";
    std::string path;         ///< appended to BaseURL() as it stands; user values escaped
    std::string apiKey;       ///< sent as X-API-Key when not empty
    std::string contentType;  ///< sent when not empty
    std::string body;
    std::vector<util::FormPart> form;  ///< a multipart body instead of body
    long timeoutMs = kRequestTimeoutMs;
    // Statuses that count as success; any other status is a failure worded according to errorBody.
    std::vector<long> success{200};
    const char* failure = "";  ///< "validate failed", "push failed", ...
    NoAnswer noAnswer = NoAnswer::AsIs;
    ErrorBody errorBody = ErrorBody::Text;
};

/// "abcd..." for keys longer than four characters, else "none": the only
/// form in which a key is ever shown.
std::string keyPrefix(const std::string& apiKey) {
    // Worked example: "oa_1234abcd" prints as "oa_1...". A key of four characters or fewer prints
    // as "none", so a short key is never shown even in part.
    if (apiKey.size() <= 4) return "none";
    return apiKey.substr(0, 4) + "...";
}

/// The request for call; its body moves into the request (a worker bundle
/// is held once).
util::HttpRequest buildRequest(Call& call) {
    // The body and form are moved out of call, so afterwards call.body and call.form are empty.
    // send only reads call's other fields, which is why building first and sending second is
    // allowed.
    util::HttpRequest request;
    request.method = call.method;
    request.url = BaseURL() + call.path;
    request.timeoutMs = call.timeoutMs;
    if (!call.apiKey.empty()) request.headers.emplace_back("X-API-Key", call.apiKey);
    if (!call.contentType.empty()) request.headers.emplace_back("Content-Type", call.contentType);
    request.body = std::move(call.body);
    request.form = std::move(call.form);
    return request;
}

/// Sends the call and gives the answer's body on a success status; every
/// other outcome becomes the call's error text.
util::Result<std::string> send(const util::HttpRequest& request, const Call& call) {
    // A call with no answer at all: Wrapped yields "request failed: <cause>", and AsIs yields the
    // cause itself.
    auto response = util::httpDo(request);
    if (!response) {
        if (call.noAnswer == NoAnswer::Wrapped) return util::wrapErr("request failed", response.error());
        return util::fail(response.error());
    }
    // An answer from a server the key was not sent to says nothing about
    // the key (a redirect to another host cannot validate it).
    if (!call.apiKey.empty() && response->credentialsDropped) {
        const std::string what = *call.failure ? call.failure : "request failed";
        return util::fail(what + ": the answer came from another host after a redirect, which was not sent the key");
    }
    // The first listed status that matches hands over the body. It is moved out, since the
    // response is not used after this.
    for (long status : call.success) {
        if (response->status == status) return std::move(response->body);
    }
    // Worked example: a deploy answered with 500 and {"error":{"message":"quota"}} becomes "deploy
    // failed (500): quota". If no platform message can be found, the whole body is excerpted
    // instead.
    std::string what = call.failure;
    switch (call.errorBody) {
        case ErrorBody::NotRead: return util::fail(what + " with status " + std::to_string(response->status));
        case ErrorBody::PlatformMessage:
            return util::fail(what + " (" + std::to_string(response->status) +
                              "): " + util::bodyExcerpt(util::errorMessageIn(response->body).value_or(response->body)));
        // Text uses the same wording as the final return below, so it just leaves the switch.
        case ErrorBody::Text: break;
    }
    return util::fail(what + " (" + std::to_string(response->status) + "): " + util::bodyExcerpt(response->body));
}

// The Call is taken by value so that buildRequest can move its body and form out without touching
// the caller's copy.
util::Result<std::string> send(Call call) {
    auto request = buildRequest(call);
    return send(request, call);
}

}  // namespace

// The request is built here rather than through send(Call), so that the debug line can show
// request.url through redactURL before anything is sent.
util::Result<ValidateResponse> Validate(const std::string& apiKey) {
    Call call;
    call.method = "POST";
    call.path = "/api/v1/cli/validate";
    call.apiKey = apiKey;
    call.contentType = "application/json";
    call.failure = "validate failed";
    call.noAnswer = NoAnswer::Wrapped;
    call.errorBody = ErrorBody::PlatformMessage;
    auto request = buildRequest(call);

    // Only the exact text "true" turns the line on; "1" or "TRUE" do not.
    const char* debug = std::getenv("DEBUG");
    if (debug != nullptr && std::string(debug) == "true") {
        util::say("[DEBUG] Validating key with prefix " + keyPrefix(apiKey) + " at " + util::redactURL(request.url) +
                  "\n");
    }

    auto body = send(request, call);
    if (!body) return util::fail(body.error());
    return decodeRecord<ValidateResponse>(*body, fillValidate);
}

namespace {

// The operating system this build runs on, in the words the platform's
// failure records use.
const char* hostOS() {
#if defined(__APPLE__)
    return "mac";
#elif defined(__linux__)
    return "linux";
#elif defined(_WIN32)
    return "windows";
#else
    return "unknown";
#endif
}

}  // namespace

// An empty key is refused before any request is made. With NotRead the failure carries only the
// status, for example "telemetry failed with status 503". Both 200 and 201 count as success.
util::Result<void> SendTelemetry(const std::string& apiKey, const std::string& projectID, const std::string& logs) {
    if (apiKey.empty()) return util::fail("API key required for telemetry");
    Json body = Json::object();
    body["logs"] = logs;
    body["os"] = hostOS();
    body["projectId"] = projectID;

    Call call;
    call.method = "POST";
    call.path = "/api/v1/cli/telemetry/errors";
    call.apiKey = apiKey;
    call.contentType = "application/json";
    call.body = util::jsonText(body);
    call.success = {200, 201};
    call.failure = "telemetry failed";
    call.errorBody = ErrorBody::NotRead;
    auto sent = send(std::move(call));
    if (!sent) return util::fail(sent.error());
    return util::ok();
}

util::Result<ProjectMetadata> GetProjectMetadata(const std::string& apiKey, const std::string& projectSlug) {
    Call call;
    call.path = "/api/v1/cli/project-metadata";
    // An empty slug sends no query at all. Any other slug is escaped first, so characters such as
    // '&' stay inside the value.
    if (!projectSlug.empty()) call.path += "?project=" + util::escapeQueryValue(projectSlug);
    call.apiKey = apiKey;
    call.failure = "metadata fetch failed";
    call.noAnswer = NoAnswer::Wrapped;
    auto body = send(std::move(call));
    if (!body) return util::fail(body.error());
    return decodeRecord<ProjectMetadata>(*body, fillMetadata);
}

// The worker file is read whole into memory. The form parts go in this order: env, name when
// given, isPublic, and the worker last.
util::Result<DeployResponse> Deploy(const std::string& apiKey, const std::string& workerPath, const std::string& env,
                                    const std::string& name, bool isPublic, bool isPrivate) {
    auto worker = util::readFile(workerPath);
    if (!worker) return util::wrapErr("read worker file", worker.error());

    std::vector<util::FormPart> parts;
    parts.push_back({"env", env, "", ""});
    if (!name.empty()) parts.push_back({"name", name, "", ""});
    // isPublic wins when both flags are set. With neither flag set, no isPublic part is sent and
    // the platform's setting stands.
    if (isPublic) {
        parts.push_back({"isPublic", "true", "", ""});
    } else if (isPrivate) {
        parts.push_back({"isPublic", "false", "", ""});
    }
    // The file contents are moved into the part, then into call.form, then into the request, so
    // these steps make no further copy.
    parts.push_back({"worker", std::move(*worker), "worker.js", "application/octet-stream"});

    Call call;
    call.method = "POST";
    call.path = "/api/v1/cli/deploy";
    call.apiKey = apiKey;
    call.form = std::move(parts);
    call.failure = "deploy failed";
    call.noAnswer = NoAnswer::Wrapped;
    call.errorBody = ErrorBody::PlatformMessage;
    auto body = send(std::move(call));
    if (!body) return util::fail(body.error());
    return decodeRecord<DeployResponse>(*body, fillDeploy);
}

util::Result<CreateProjectResponse> CreateProject(const std::string& apiKey, const std::string& name) {
    Json request = Json::object();
    request["name"] = name;

    Call call;
    call.method = "POST";
    call.path = "/api/v1/cli/projects";
    call.apiKey = apiKey;
    call.contentType = "application/json";
    call.body = util::jsonText(request);
    call.success = {200, 201};
    call.failure = "create project failed";
    call.noAnswer = NoAnswer::Wrapped;
    call.errorBody = ErrorBody::PlatformMessage;
    auto body = send(std::move(call));
    // After a timeout the outcome is unknown, so the message says so. Any other failure passes
    // through unchanged.
    if (!body && util::isTimeout(body.error())) {
        return util::fail(body.error().message() +
                          "; the project may or may not have been created (a later deploy looks it up by name "
                          "before creating it)");
    }
    if (!body) return util::fail(body.error());
    return decodeRecord<CreateProjectResponse>(*body, fillCreateProject);
}

// ordered_json keeps insertion order, so the members go out in exactly this order. Every member is
// written, with empty strings and a null ConfigSchema included.
nlohmann::ordered_json communityFunctionToJson(const CommunityFunction& fn) {
    Json out = Json::object();
    out["id"] = fn.ID;
    out["slug"] = fn.Slug;
    out["name"] = fn.Name;
    out["description"] = fn.Description;
    out["readme"] = fn.Readme;
    out["category"] = fn.Category;
    out["tags"] = fn.Tags;  // an empty list stays an empty array
    out["language"] = fn.Language;
    out["runtime"] = fn.Runtime;
    out["code"] = fn.Code;
    out["config_schema"] = fn.ConfigSchema;
    out["license"] = fn.License;
    out["version"] = fn.Version;
    out["status"] = fn.Status;
    out["author_username"] = fn.AuthorUsername;
    out["url"] = fn.URL;
    return out;
}

// Only 201 counts as success here, so a 200 answer is reported as "push failed (200): ...". The
// whole body is quoted on failure.
util::Result<CommunityPushResponse> CommunityPush(const std::string& apiKey, const CommunityFunction& fn) {
    Call call;
    call.method = "POST";
    call.path = "/api/community/functions";
    call.apiKey = apiKey;
    call.contentType = "application/json";
    call.body = util::jsonText(communityFunctionToJson(fn));
    call.success = {201};
    call.failure = "push failed";
    auto body = send(std::move(call));
    if (!body) return util::fail(body.error());
    return decodeRecord<CommunityPushResponse>(*body, fillPushResponse);
}

util::Result<CommunityFunction> CommunityPull(const std::string& username, const std::string& slug) {
    Call call;
    // Both parts are escaped as path segments, so a '/' inside username or slug cannot add a path
    // level. No key is sent with this call.
    call.path = "/api/community/functions/" + util::escapePathSegment(username) + "/" + util::escapePathSegment(slug);
    call.failure = "pull failed";
    auto body = send(std::move(call));
    if (!body) return util::fail(body.error());
    return decodeWrappedFunction(*body);
}

// Looks a function up by slug alone, without a username or a key. The slug is escaped as one path
// segment.
util::Result<CommunityFunction> CommunityPullNoAuth(const std::string& slug) {
    Call call;
    call.path = "/api/community/functions/install/" + util::escapePathSegment(slug);
    call.failure = "install search failed";
    auto body = send(std::move(call));
    if (!body) return util::fail(body.error());
    return decodeWrappedFunction(*body);
}

// The answer's body is not read: any accepted status means success.
util::Result<void> CommunityPublish(const std::string& apiKey, const std::string& idOrSlug) {
    Call call;
    call.method = "POST";
    call.path = "/api/community/functions/" + util::escapePathSegment(idOrSlug) + "/publish";
    call.apiKey = apiKey;
    call.failure = "publish failed";
    auto sent = send(std::move(call));
    if (!sent) return util::fail(sent.error());
    return util::ok();
}

}  // namespace platform
