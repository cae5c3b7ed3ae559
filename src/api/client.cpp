/*
 * A client for the platform's HTTP API. Each public call builds a request with makeRequest against
 * BaseURL, adds the X-API-Key header where the endpoint takes one, sends it with util::httpDo and
 * checks the status the endpoint should answer with. A successful body goes through decodeRecord:
 * it is parsed with parseJson, must hold an object or null, and is handed to an ObjectReader and a
 * fill function for that record. Every reader used for one record, nested ones included, shares a
 * single error slot, so the first type mismatch anywhere fails the whole decode. A failed status
 * becomes a "what (status): text" error; some calls take the text from the body's error.message.
 */
#include "api/client.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "api/json_text.hpp"
#include "util/files.hpp"
#include "util/http.hpp"

namespace api {

using Json = nlohmann::ordered_json;

// Read again on every request, so a change to OAKHOLLOW_API_URL between calls takes effect. An
// empty value counts as unset and falls back to kDefaultBaseURL.
std::string BaseURL() {
    const char* value = std::getenv("OAKHOLLOW_API_URL");
    if (value != nullptr && value[0] != '\0') return value;
    return kDefaultBaseURL;
}

namespace {

// Kind names used in mismatch errors. A number of any kind, integer or floating, is "number";
// anything not matched above, null included, is "null".
const char* jsonTypeName(const Json& value) {
    if (value.is_string()) return "string";
    if (value.is_number()) return "number";
    if (value.is_boolean()) return "bool";
    if (value.is_array()) return "array";
    if (value.is_object()) return "object";
    return "null";
}

/// Reads members of one JSON object into a record: absent and null members
/// stay empty, unknown members are ignored, a member of the wrong type is an
/// error (the first one found is kept).
class ObjectReader {
public:
    // Holds references only, so object and error must outlive the reader. Readers built for nested
    // objects pass in the same error slot, so a mismatch found by any of them reaches
    // decodeRecord.
    ObjectReader(const Json& object, std::optional<std::string>& error) : m_object(object), m_error(error) {}

    // Returns null for a missing key, for an explicit JSON null and for a non-object such as the
    // null body that parseObject lets through. Callers treat all three as absent and leave the
    // field at its default.
    const Json* member(const char* key) const {
        if (!m_object.is_object()) return nullptr;
        auto it = m_object.find(key);
        if (it == m_object.end() || it->is_null()) return nullptr;
        return &*it;
    }

    // A member of the wrong type records a mismatch and leaves out untouched. The fill functions
    // still go on with the other members, but decodeRecord then discards the record.
    void str(const char* key, std::string& out) {
        if (const Json* v = member(key)) {
            if (v->is_string()) {
                out = v->get<std::string>();
            } else {
                mismatch(key, *v, "string");
            }
        }
    }

    void boolean(const char* key, bool& out) {
        if (const Json* v = member(key)) {
            if (v->is_boolean()) {
                out = v->get<bool>();
            } else {
                mismatch(key, *v, "bool");
            }
        }
    }

    // Only JSON integers are accepted: 1.0 or "1" is a mismatch of type int.
    void integer(const char* key, long long& out) {
        if (const Json* v = member(key)) {
            if (v->is_number_integer()) {
                out = v->get<long long>();
            } else {
                mismatch(key, *v, "int");
            }
        }
    }

    // Appends rather than replaces. A null item becomes an empty string, so ["a", null] gives
    // {"a", ""}. The first item that is neither string nor null records a mismatch and stops the
    // loop; the items before it stay appended.
    void strings(const char* key, std::vector<std::string>& out) {
        if (const Json* v = member(key)) {
            if (!v->is_array()) {
                mismatch(key, *v, "[]string");
                return;
            }
            for (const auto& item : *v) {
                if (item.is_string()) {
                    out.push_back(item.get<std::string>());
                } else if (item.is_null()) {
                    out.emplace_back();
                } else {
                    mismatch(key, item, "string");
                    return;
                }
            }
        }
    }

    /// The member as an object (or null when absent); a non-object is an error.
    const Json* object(const char* key) {
        const Json* v = member(key);
        if (v != nullptr && !v->is_object()) {
            mismatch(key, *v, "object");
            return nullptr;
        }
        return v;
    }

    /// The member as an array (or null when absent); a non-array is an error.
    const Json* array(const char* key) {
        const Json* v = member(key);
        if (v != nullptr && !v->is_array()) {
            mismatch(key, *v, "array");
            return nullptr;
        }
        return v;
    }

    // Lets fill functions record an error for array items themselves and pass the same slot to the
    // readers they build for nested objects.
    std::optional<std::string>& error() { return m_error; }

private:
    // Keeps only the first mismatch in the order the fill function asks for keys, not the order of
    // the JSON text. For {"slug": true, "name": 5} read name first, the error is: json: cannot
    // unmarshal number into field "name" of type string.
    void mismatch(const char* key, const Json& value, const char* type) {
        if (!m_error) {
            m_error = std::string("json: cannot unmarshal ") + jsonTypeName(value) + " into field \"" + key +
                      "\" of type " + type;
        }
    }

    const Json& m_object;
    std::optional<std::string>& m_error;
};

/// Parses body and checks that it holds an object (or null, read as an empty record).
util::Result<Json> parseObject(const std::string& body) {
    // A top-level null passes, so the body "null" decodes to a record with every field at its
    // default. A body of [1] fails with: json: cannot unmarshal array into an object.
    auto parsed = parseJson(body);
    if (!parsed) return util::fail(parsed.error());
    if (!parsed->is_object() && !parsed->is_null()) {
        return util::fail(std::string("json: cannot unmarshal ") + jsonTypeName(*parsed) + " into an object");
    }
    return parsed;
}

// Record is default-constructed, so absent members keep those defaults. fill runs to its end even
// after a mismatch, and the error slot is checked only afterwards, so a partly filled record is
// never returned.
template <typename Record, typename Fill>
util::Result<Record> decodeRecord(const std::string& body, Fill fill) {
    auto parsed = parseObject(body);
    if (!parsed) return util::fail(parsed.error());
    Record record;
    std::optional<std::string> error;
    ObjectReader reader(*parsed, error);
    fill(reader, record);
    if (error) return util::fail(*error);
    return record;
}

// Each field is read by its JSON key; keys the record lacks are ignored.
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

// Collections and hooks are arrays of objects. Each item gets its own reader that shares r's error
// slot.
void fillMetadata(ObjectReader& r, ProjectMetadata& m) {
    r.str("projectId", m.ProjectID);
    r.str("name", m.Name);
    if (const Json* collections = r.array("collections")) {
        for (const auto& item : *collections) {
            Collection c;
            // A null item still yields a default Collection, because member lookups on null find
            // nothing. Any other non-object returns from the whole fill function, so hooks are not
            // read either.
            if (!item.is_object() && !item.is_null()) {
                if (!r.error())
                    r.error() = std::string("json: cannot unmarshal ") + jsonTypeName(item) +
                                " into field \"collections\" of type object";
                return;
            }
            ObjectReader cr(item, r.error());
            cr.str("id", c.ID);
            cr.str("name", c.Name);
            cr.str("slug", c.Slug);
            cr.str("schema_component_id", c.SchemaComponentID);
            // c.Schema is assigned only when the member is present and non-null; otherwise it
            // keeps its default. A non-string schema records a mismatch and assigns an empty
            // string, and decodeRecord then drops the record anyway.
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
            if (!item.is_object() && !item.is_null()) {
                if (!r.error())
                    r.error() = std::string("json: cannot unmarshal ") + jsonTypeName(item) +
                                " into field \"hooks\" of type object";
                return;
            }
            ObjectReader hr(item, r.error());
            hr.str("id", h.ID);
            hr.str("name", h.Name);
            hr.str("slug", h.Slug);
            hr.str("event_type", h.EventType);
            hr.str("type", h.Type);
            // is_public is read as an integer, not a bool, so a JSON true here is a mismatch.
            hr.integer("is_public", h.IsPublic);
            hr.strings("allowed_methods", h.AllowedMethods);
            m.Hooks.push_back(std::move(h));
        }
    }
}

void fillDeploy(ObjectReader& r, DeployResponse& d) {
    r.boolean("success", d.Success);
    r.str("scriptName", d.ScriptName);
    r.str("url", d.URL);
    // The nested project object is read through its own reader, which shares r's error slot. An
    // absent or null project leaves d.Project at its defaults; a non-object project is an error.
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
    // config_schema is copied as raw JSON of any kind without a type check. Absent or null leaves
    // ConfigSchema at its default.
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
    // Other top-level members are ignored. A missing or null "function" member yields a default
    // CommunityFunction rather than an error.
    return decodeRecord<CommunityFunction>(body, [](ObjectReader& r, CommunityFunction& f) {
        if (const Json* inner = r.object("function")) {
            ObjectReader fr(*inner, r.error());
            fillFunction(fr, f);
        }
    });
}

/// The platform's own message from an {"error": {"message": ...}} body, or
/// the whole body when there is none.
std::string platformMessage(const std::string& body) {
    // A body that is not JSON, has no error object, or has a message that is empty or not a string
    // comes back whole. For example, {"error":"denied"} is returned as that text unchanged.
    auto parsed = parseJson(body);
    if (parsed && parsed->is_object()) {
        auto error = parsed->find("error");
        if (error != parsed->end() && error->is_object()) {
            auto message = error->find("message");
            if (message != error->end() && message->is_string() && !message->get<std::string>().empty()) {
                return message->get<std::string>();
            }
        }
    }
    return body;
}

// For example, statusError("deploy failed", 403, "forbidden") gives "deploy failed (403):
// forbidden".
std::string statusError(const char* what, long status, const std::string& text) {
    return std::string(what) + " (" + std::to_string(status) + "): " + text;
}

// path is appended to BaseURL as given, so callers supply the leading slash and any query string.
util::HttpRequest makeRequest(const char* method, const std::string& path, long timeoutMs) {
    util::HttpRequest request;
    request.method = method;
    request.url = BaseURL() + path;
    request.timeoutMs = timeoutMs;
    return request;
}

void addKey(util::HttpRequest& request, const std::string& apiKey) {
    request.headers.emplace_back("X-API-Key", apiKey);
}

void addJsonType(util::HttpRequest& request) {
    request.headers.emplace_back("Content-Type", "application/json");
}

/// "abcd..." for keys longer than four characters, else "none": the only
/// form in which a key is ever shown.
std::string keyPrefix(const std::string& apiKey) {
    // A four-character prefix would show a key of four characters or fewer in full, so such keys
    // print as "none". A key "abcdefgh" prints as "abcd...".
    if (apiKey.size() <= 4) return "none";
    return apiKey.substr(0, 4) + "...";
}

}  // namespace

// Only status 200 counts as success. Other statuses report the platform's own message when the
// body has one.
util::Result<ValidateResponse> Validate(const std::string& apiKey) {
    auto request = makeRequest("POST", "/api/v1/cli/validate", kRequestTimeoutMs);
    addKey(request, apiKey);
    addJsonType(request);

    // Printed only when DEBUG is exactly "true"; any other value, such as "1", prints nothing. The
    // key appears only through keyPrefix.
    const char* debug = std::getenv("DEBUG");
    if (debug != nullptr && std::string(debug) == "true") {
        std::string line = "[DEBUG] Validating key with prefix " + keyPrefix(apiKey) + " at " + request.url + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }

    auto response = util::httpDo(request);
    if (!response) return util::wrapErr("request failed", response.error());
    if (response->status != 200) {
        return util::fail(statusError("validate failed", response->status, platformMessage(response->body)));
    }
    return decodeRecord<ValidateResponse>(response->body, fillValidate);
}

util::Result<void> SendTelemetry(const std::string& apiKey, const std::string& projectID, const std::string& logs) {
    // An empty key fails before any request is built. A transport error is passed on without a
    // wrapping prefix.
    if (apiKey.empty()) return util::fail("API key required for telemetry");
    auto request = makeRequest("POST", "/api/v1/cli/telemetry/errors", kRequestTimeoutMs);
    addKey(request, apiKey);
    addJsonType(request);
    Json body = Json::object();
    body["logs"] = logs;
    body["os"] = "mac";
    body["projectId"] = projectID;
    request.body = jsonText(body);

    auto response = util::httpDo(request);
    if (!response) return util::fail(response.error());
    // Both 200 and 201 count as success, and the answer body is not read.
    if (response->status != 200 && response->status != 201) {
        return util::fail("telemetry failed with status " + std::to_string(response->status));
    }
    return util::ok();
}

util::Result<ProjectMetadata> GetProjectMetadata(const std::string& apiKey, const std::string& projectSlug) {
    std::string path = "/api/v1/cli/project-metadata";
    // With an empty slug the query string is left out entirely.
    if (!projectSlug.empty()) path += "?project=" + projectSlug;
    auto request = makeRequest("GET", path, kRequestTimeoutMs);
    addKey(request, apiKey);

    auto response = util::httpDo(request);
    if (!response) return util::wrapErr("request failed", response.error());
    // Unlike Validate and Deploy, the error here carries the raw body rather than platformMessage.
    if (response->status != 200) {
        return util::fail(statusError("metadata fetch failed", response->status, response->body));
    }
    return decodeRecord<ProjectMetadata>(response->body, fillMetadata);
}

util::Result<DeployResponse> Deploy(const std::string& apiKey, const std::string& workerPath, const std::string& env,
                                    const std::string& name, bool isPublic, bool isPrivate) {
    // The worker file is read whole before anything is sent, and a read error stops the call.
    auto worker = util::readFile(workerPath);
    if (!worker) return util::wrapErr("read worker file", worker.error());

    std::vector<util::FormPart> parts;
    parts.push_back({"env", env, "", ""});
    if (!name.empty()) parts.push_back({"name", name, "", ""});
    // isPublic wins when both flags are set. With neither flag set, no isPublic part is sent.
    if (isPublic) {
        parts.push_back({"isPublic", "true", "", ""});
    } else if (isPrivate) {
        parts.push_back({"isPublic", "false", "", ""});
    }
    // The worker part goes last and is named worker.js whatever the local file is called.
    parts.push_back({"worker", std::move(*worker), "worker.js", "application/octet-stream"});
    // encodeMultipart returns the body together with the boundary it used. That same boundary must
    // go in the Content-Type header below, or the parts cannot be told apart.
    auto [body, boundary] = util::encodeMultipart(parts);

    auto request = makeRequest("POST", "/api/v1/cli/deploy", kRequestTimeoutMs);
    addKey(request, apiKey);
    request.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
    request.body = std::move(body);

    auto response = util::httpDo(request);
    if (!response) return util::wrapErr("request failed", response.error());
    if (response->status != 200) {
        return util::fail(statusError("deploy failed", response->status, platformMessage(response->body)));
    }
    return decodeRecord<DeployResponse>(response->body, fillDeploy);
}

util::Result<CreateProjectResponse> CreateProject(const std::string& apiKey, const std::string& name) {
    auto request = makeRequest("POST", "/api/v1/cli/projects", kRequestTimeoutMs);
    addKey(request, apiKey);
    addJsonType(request);
    Json body = Json::object();
    body["name"] = name;
    request.body = jsonText(body);

    auto response = util::httpDo(request);
    if (!response) return util::wrapErr("request failed", response.error());
    // Both 200 and 201 count as success here.
    if (response->status != 200 && response->status != 201) {
        return util::fail(statusError("create project failed", response->status, platformMessage(response->body)));
    }
    return decodeRecord<CreateProjectResponse>(response->body, fillCreateProject);
}

// Every field is written, empty ones as "". Because Json is ordered_json, the keys come out in the
// order assigned here.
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

util::Result<CommunityPushResponse> CommunityPush(const std::string& apiKey, const CommunityFunction& fn) {
    auto request = makeRequest("POST", "/api/community/functions", kRequestTimeoutMs);
    addKey(request, apiKey);
    addJsonType(request);
    request.body = jsonText(communityFunctionToJson(fn));

    auto response = util::httpDo(request);
    if (!response) return util::fail(response.error());
    // Only 201 counts as success, whereas CreateProject also takes 200.
    if (response->status != 201) {
        return util::fail(statusError("push failed", response->status, response->body));
    }
    return decodeRecord<CommunityPushResponse>(response->body, fillPushResponse);
}

util::Result<CommunityFunction> CommunityPull(const std::string& username, const std::string& slug) {
    // Sent without an API key, with username and slug put into the path as given. It passes 0 as
    // the timeout where the other calls pass kRequestTimeoutMs.
    auto request = makeRequest("GET", "/api/community/functions/" + username + "/" + slug, 0);
    auto response = util::httpDo(request);
    if (!response) return util::fail(response.error());
    if (response->status != 200) {
        return util::fail(statusError("pull failed", response->status, response->body));
    }
    return decodeWrappedFunction(response->body);
}

util::Result<CommunityFunction> CommunityPullNoAuth(const std::string& slug) {
    // Looks a function up by slug alone, without a user name or key. The answer has the same
    // {"function": ...} wrapping.
    auto request = makeRequest("GET", "/api/community/functions/install/" + slug, 0);
    auto response = util::httpDo(request);
    if (!response) return util::fail(response.error());
    if (response->status != 200) {
        return util::fail(statusError("install search failed", response->status, response->body));
    }
    return decodeWrappedFunction(response->body);
}

util::Result<void> CommunityPublish(const std::string& apiKey, const std::string& idOrSlug) {
    auto request = makeRequest("POST", "/api/community/functions/" + idOrSlug + "/publish", kRequestTimeoutMs);
    addKey(request, apiKey);
    auto response = util::httpDo(request);
    if (!response) return util::fail(response.error());
    // Only 200 counts as success, and the answer body is ignored.
    if (response->status != 200) {
        return util::fail(statusError("publish failed", response->status, response->body));
    }
    return util::ok();
}

}  // namespace api
