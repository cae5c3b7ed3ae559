/*
 * Generates TypeScript Env interfaces from the wrangler configuration that renderWranglerToml
 * produces. blockMembers reads one TOML block (the top level or one environment), using the Kind
 * tables in a fixed order with vars between the two groups. membersOf merges the blocks: each
 * name's types become a union, and a name missing from some block becomes optional. workerMembers
 * adds secrets as required strings. GenerateEnvTypes renders Env for the main worker and, for each
 * service, either an alias of Env or its own interface.
 */
#include "db/env_types.hpp"

#include <algorithm>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "db/typegen.hpp"
#include "project/env_file.hpp"
#include "project/toml_text.hpp"
#include "util/strings.hpp"
#include "wrangler/bundle.hpp"
#include "wrangler/wrangler_toml.hpp"

namespace db {
namespace {

using nlohmann::json;

// A TypeScript string literal (JSON's escapes are TypeScript's).
std::string stringLiteral(const std::string& s) {
    // error_handler_t::replace substitutes invalid UTF-8 instead of throwing. Passing false for
    // ensure_ascii keeps other non-ASCII text unescaped.
    return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string propertyName(const std::string& name) {
    // A name that is not a valid identifier becomes a quoted property, e.g. my-kv is written as
    // "my-kv".
    return isTypeScriptIdentifier(name) ? name : stringLiteral(name);
}

// Text placed inside a /* */ comment that cannot end it early.
std::string commentText(std::string text) {
    for (std::size_t at = text.find("*/"); at != std::string::npos; at = text.find("*/", at))
        text.replace(at, 2, "* /");
    return text;
}

// A var's value as the literal type wrangler gives it: its JSON text.
json tomlToJson(const toml::node& node) {
    if (auto s = node.as_string()) return s->get();
    // Integers stay JSON integers, so a var's literal type is the number itself rather than a
    // string.
    if (auto i = node.as_integer()) return i->get();
    if (auto f = node.as_floating_point()) return f->get();
    if (auto b = node.as_boolean()) return b->get();
    if (auto a = node.as_array()) {
        json out = json::array();
        for (const auto& item : *a) out.push_back(tomlToJson(item));
        return out;
    }
    if (auto t = node.as_table()) {
        json out = json::object();
        for (const auto& [key, value] : *t) out[std::string(key.str())] = tomlToJson(value);
        return out;
    }
    // Only dates and times reach here. Their streamed TOML text becomes a JSON string.
    std::ostringstream text;  // dates and times: their TOML text
    node.visit([&](const auto& v) { text << v; });
    return text.str();
}

std::string stringAt(const toml::node& table, const char* key) {
    if (const auto* t = table.as_table()) {
        // A non-table node, a missing key or a non-string value all give "".
        if (auto v = (*t)[key].value<std::string>()) return *v;
    }
    return "";
}

bool isTypeScriptSource(const std::string& path) {
    for (const char* ext : {".ts", ".tsx", ".mts", ".cts"}) {
        if (util::endsWith(path, ext)) return true;
    }
    return false;
}

// How a worker's own classes are named in a type: wrangler imports them
// from a TypeScript entry and names them in a comment otherwise.
struct WorkerEntry {
    // The module specifier is relative to the types file, as moduleSpecifierFrom computes it.
    std::string module;  // empty: the entry is not TypeScript
};

// One binding kind: where its entries are in the configuration, the key
// that names the binding, and its type.
struct Kind {
    // List: the path leads to an array of tables, one binding each. Table: the path leads to a
    // single table that is one binding.
    enum class Shape { List, Table };
    std::vector<const char*> path;
    Shape shape;
    const char* nameKey;
    std::string (*type)(const toml::node& entry, const WorkerEntry& worker);
};

// Gives every entry of a kind the same type name. The name arrays below are constexpr char arrays
// so they can serve as non-type template arguments.
template <const char* T>
std::string fixed(const toml::node&, const WorkerEntry&) {
    return T;
}

constexpr char kKV[] = "KVNamespace";
constexpr char kR2[] = "R2Bucket";
constexpr char kD1[] = "D1Database";
constexpr char kVectorize[] = "VectorizeIndex";
constexpr char kHyperdrive[] = "Hyperdrive";
constexpr char kSendEmail[] = "SendEmail";
constexpr char kAnalytics[] = "AnalyticsEngineDataset";
constexpr char kDispatch[] = "DispatchNamespace";
constexpr char kFetcher[] = "Fetcher";
constexpr char kQueue[] = "Queue";
constexpr char kSecretsStore[] = "SecretsStoreSecret";
constexpr char kRateLimit[] = "RateLimit";
constexpr char kWorkerLoader[] = "WorkerLoader";
constexpr char kBrowser[] = "BrowserRun";
constexpr char kAi[] = "Ai";
constexpr char kImages[] = "ImagesBinding";
constexpr char kVersion[] = "WorkerVersionMetadata";
constexpr char kPipeline[] =
    "import(\"cloudflare:pipelines\").Pipeline<import(\"cloudflare:pipelines\").PipelineRecord>";
constexpr char kAny[] = "any";

std::string durableObjectType(const toml::node& entry, const WorkerEntry& worker) {
    std::string cls = stringAt(entry, "class_name");
    std::string script = stringAt(entry, "script_name");
    // A class from another script can't be imported, so its class and script names go into a
    // comment.
    if (!script.empty()) return "DurableObjectNamespace /* " + commentText(cls + " from " + script) + " */";
    // With a TypeScript entry and a valid identifier, class_name Counter and module ./src/index
    // give DurableObjectNamespace<import("./src/index").Counter>.
    if (!worker.module.empty() && isTypeScriptIdentifier(cls)) {
        return "DurableObjectNamespace<import(" + stringLiteral(worker.module) + ")." + cls + ">";
    }
    return "DurableObjectNamespace /* " + commentText(cls) + " */";
}

std::string serviceType(const toml::node& entry, const WorkerEntry&) {
    std::string service = stringAt(entry, "service");
    std::string entrypoint = stringAt(entry, "entrypoint");
    // A named entrypoint is typed Service, and a plain service binding is typed Fetcher. Both name
    // their target only in a comment.
    if (!entrypoint.empty())
        return "Service /* " + commentText("entrypoint " + entrypoint + " from " + service) + " */";
    return "Fetcher /* " + commentText(service) + " */";
}

std::string workflowType(const toml::node& entry, const WorkerEntry& worker) {
    std::string cls = stringAt(entry, "class_name");
    std::string script = stringAt(entry, "script_name");
    if (script.empty() && !worker.module.empty() && isTypeScriptIdentifier(cls)) {
        // The type parameter is the payload field of the first parameter of the class's run
        // method, read from the worker's own source.
        return "Workflow<Parameters<import(" + stringLiteral(worker.module) + ")." + cls + "['run']>[0]['payload']>";
    }
    return "Workflow /* " + commentText(script.empty() ? cls : cls + " from " + script) + " */";
}

using Shape = Kind::Shape;

// wrangler's order; vars, then the secrets, come between assets and the
// untyped bindings.
const std::vector<Kind>& kindsBeforeVars() {
    // Built once on first call. Its order is the order members appear in a block.
    static const std::vector<Kind> kinds = {
        {{"kv_namespaces"}, Shape::List, "binding", fixed<kKV>},
        {{"r2_buckets"}, Shape::List, "binding", fixed<kR2>},
        {{"d1_databases"}, Shape::List, "binding", fixed<kD1>},
        {{"vectorize"}, Shape::List, "binding", fixed<kVectorize>},
        {{"hyperdrive"}, Shape::List, "binding", fixed<kHyperdrive>},
        {{"send_email"}, Shape::List, "name", fixed<kSendEmail>},
        {{"analytics_engine_datasets"}, Shape::List, "binding", fixed<kAnalytics>},
        {{"dispatch_namespaces"}, Shape::List, "binding", fixed<kDispatch>},
        {{"mtls_certificates"}, Shape::List, "binding", fixed<kFetcher>},
        {{"queues", "producers"}, Shape::List, "binding", fixed<kQueue>},
        {{"secrets_store_secrets"}, Shape::List, "binding", fixed<kSecretsStore>},
        {{"ratelimits"}, Shape::List, "name", fixed<kRateLimit>},
        {{"worker_loaders"}, Shape::List, "binding", fixed<kWorkerLoader>},
        {{"browser"}, Shape::Table, "binding", fixed<kBrowser>},
        {{"ai"}, Shape::Table, "binding", fixed<kAi>},
        {{"images"}, Shape::Table, "binding", fixed<kImages>},
        {{"version_metadata"}, Shape::Table, "binding", fixed<kVersion>},
        {{"pipelines"}, Shape::List, "binding", fixed<kPipeline>},
        {{"assets"}, Shape::Table, "binding", fixed<kFetcher>},
    };
    return kinds;
}

const std::vector<Kind>& kindsAfterVars() {
    static const std::vector<Kind> kinds = {
        {{"unsafe", "bindings"}, Shape::List, "name", fixed<kAny>},
        {{"durable_objects", "bindings"}, Shape::List, "name", durableObjectType},
        {{"services"}, Shape::List, "binding", serviceType},
        {{"workflows"}, Shape::List, "binding", workflowType},
    };
    return kinds;
}

// Walks nested keys such as {"queues", "producers"}. It returns nullptr when a step is missing or
// passes through a non-table.
const toml::node* at(const toml::table& table, const std::vector<const char*>& path) {
    const toml::node* node = &table;
    for (const char* key : path) {
        const auto* t = node->as_table();
        if (!t) return nullptr;
        node = t->get(key);
        if (!node) return nullptr;
    }
    return node;
}

// The members of one block (the top level or one environment), in order,
// a name declared twice keeping its first place and its last type.
std::vector<EnvMember> blockMembers(const toml::table& block, const WorkerEntry& worker) {
    std::vector<EnvMember> out;
    auto add = [&](const std::string& name, const std::string& type) {
        // An entry without its name key adds nothing.
        if (name.empty()) return;
        auto it = std::find_if(out.begin(), out.end(), [&](const EnvMember& m) { return m.name == name; });
        if (it == out.end()) {
            out.push_back({name, type});
        } else {
            // A repeated name keeps its first position but takes the later type.
            it->type = type;
        }
    };
    auto addKinds = [&](const std::vector<Kind>& kinds) {
        for (const Kind& kind : kinds) {
            const toml::node* node = at(block, kind.path);
            if (!node) continue;
            // A List kind whose node is not an array is ignored.
            if (kind.shape == Shape::Table) {
                add(stringAt(*node, kind.nameKey), kind.type(*node, worker));
            } else if (const auto* list = node->as_array()) {
                for (const auto& entry : *list) add(stringAt(entry, kind.nameKey), kind.type(entry, worker));
            }
        }
    };
    addKinds(kindsBeforeVars());
    if (const auto* vars = block["vars"].as_table()) {
        for (const auto& [key, value] : *vars) {
            // A var's type is its value's JSON text: MODE = "dev" gives "dev" as a literal type,
            // and PORT = 8080 gives 8080.
            add(std::string(key.str()), tomlToJson(value).dump(-1, ' ', false, json::error_handler_t::replace));
        }
    }
    addKinds(kindsAfterVars());
    return out;
}

// "a | b" with each distinct type once, in byte order.
std::string unionOf(std::vector<std::string> types) {
    // Sorting and dropping duplicates makes the union independent of block order, e.g. "b", "a",
    // "a" gives "a" | "b".
    std::sort(types.begin(), types.end());
    types.erase(std::unique(types.begin(), types.end()), types.end());
    return util::join(types, " | ");
}

util::Result<std::vector<EnvMember>> membersOf(const std::string& wranglerToml, const WorkerEntry& worker) {
    auto parsed = project::parseTomlText(wranglerToml, "wrangler.toml");
    if (!parsed) return util::wrapErr("cannot read the generated wrangler configuration", parsed.error());
    const toml::table& doc = *parsed;
    // The top-level block comes first, then each environment. An env entry that is not a table is
    // skipped.
    std::vector<std::vector<EnvMember>> blocks = {blockMembers(doc, worker)};
    if (const auto* envs = doc["env"].as_table()) {
        for (const auto& [name, env] : *envs) {
            if (const auto* t = env.as_table()) blocks.push_back(blockMembers(*t, worker));
        }
    }
    std::vector<std::string> order;
    std::map<std::string, std::vector<std::string>> types;
    std::map<std::string, std::size_t> seen;
    for (const auto& block : blocks) {
        for (const auto& m : block) {
            // order keeps each name's first appearance across all blocks.
            if (!types.count(m.name)) order.push_back(m.name);
            types[m.name].push_back(m.type);
            ++seen[m.name];
        }
    }
    std::vector<EnvMember> out;
    out.reserve(order.size());
    // blockMembers leaves each name once per block, so seen counts blocks. A name present in only
    // 1 of 3 blocks (1 < 3) is optional. With no environments there is 1 block, so nothing is
    // optional.
    for (const auto& name : order) out.push_back({name, unionOf(types[name]), seen[name] < blocks.size()});
    return out;
}

std::string render(const std::string& name, const std::vector<EnvMember>& members) {
    std::string out = "export interface " + name + " {\n";
    for (const auto& m : members) {
        out += "  " + propertyName(m.name) + (m.optional ? "?" : "") + ": " + m.type + ";\n";
    }
    return out + "}\n";
}

// The worker's own source entry (relative to the project root) as the
// types file imports it. wrangler imports the classes from the bundle its
// configuration names (dist/worker.js), which has no types; the source it
// is built from has the same classes with their types.
WorkerEntry entryOf(const std::string& entry, const std::string& typesPath) {
    WorkerEntry out;
    // For a non-TypeScript entry, module stays empty, so Durable Object and Workflow bindings fall
    // back to comment-only types.
    if (isTypeScriptSource(entry)) out.module = moduleSpecifierFrom(typesPath, entry);
    return out;
}

util::Result<std::vector<EnvMember>> workerMembers(const std::string& wranglerToml, const std::string& entry,
                                                   const std::vector<std::string>& secrets,
                                                   const std::string& typesPath) {
    auto members = membersOf(wranglerToml, entryOf(entry, typesPath));
    if (!members) return members;
    // Secrets reach every environment; a secret named like a var replaces it.
    for (const auto& secret : secrets) {
        auto it = std::find_if(members->begin(), members->end(), [&](const EnvMember& m) { return m.name == secret; });
        // A secret named like an existing member replaces it in place, keeps its position and
        // becomes a required string. New secrets are appended in the given order, and a repeated
        // secret name only overwrites its earlier entry.
        if (it != members->end()) {
            *it = {secret, "string", false};
        } else {
            members->push_back({secret, "string", false});
        }
    }
    return members;
}

}  // namespace

util::Result<std::vector<EnvMember>> envMembersOfWranglerToml(const std::string& wranglerToml,
                                                              const std::string& entryModule) {
    // entryModule is used as the import specifier exactly as given, without moduleSpecifierFrom.
    return membersOf(wranglerToml, WorkerEntry{entryModule});
}

std::vector<std::string> dotEnvNames(const std::string& text) {
    std::vector<std::string> names;
    for (const auto& assignment : project::envAssignments(text)) {
        const std::string& name = assignment.first;
        // Names are kept in first-assignment order, and later duplicates are dropped.
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    return names;
}

std::string moduleSpecifierFrom(const std::string& typesPath, const std::string& projectPath) {
    std::string target = projectPath;
    // Only the first matching extension is removed, and only once.
    for (const char* ext : {".ts", ".tsx", ".mts", ".cts", ".js", ".mjs", ".cjs"}) {
        if (util::endsWith(target, ext)) {
            target.erase(target.size() - std::string(ext).size());
            break;
        }
    }
    auto clean = [](const std::string& p) {
        std::vector<std::string> out;
        for (const auto& part : util::split(p, "/")) {
            if (!part.empty() && part != ".") out.push_back(part);
        }
        return out;
    };
    std::vector<std::string> from = clean(typesPath);
    // from is left holding the types file's directory.
    if (!from.empty()) from.pop_back();  // the file's own name
    std::vector<std::string> to = clean(target);
    std::size_t common = 0;
    while (common < from.size() && common + 1 < to.size() && from[common] == to[common]) ++common;
    std::string out;
    for (std::size_t k = common; k < from.size(); ++k) out += "../";
    if (out.empty()) out = "./";
    std::vector<std::string> rest(to.begin() + static_cast<std::ptrdiff_t>(common), to.end());
    return out + util::join(rest, "/");
}

std::string workerEnvName(const std::string& service) {
    std::string name = toPascalCase(service) + "Env";
    // When the PascalCase name is not a valid identifier, an underscore is prefixed.
    return isTypeScriptIdentifier(name) ? name : "_" + name;
}

util::Result<EnvTypes> GenerateEnvTypes(const project::OakhollowConfig& config, const std::vector<std::string>& secrets,
                                        const std::string& typesPath) {
    auto main = workerMembers(wrangler::renderWranglerToml(config), wrangler::mainEntry(config), secrets, typesPath);
    if (!main) return util::fail(main.error());
    EnvTypes types;
    types.names.push_back("Env");
    std::string& out = types.text;
    out = render("Env", *main);
    for (const auto& svc : config.Services) {
        auto own = workerMembers(wrangler::renderWranglerTomlForService(config, svc), svc.Main, secrets, typesPath);
        if (!own) return util::fail(own.error());
        // Member lists are compared element by element in order, by name, type and optional. Equal
        // lists emit an alias to Env instead of a second interface.
        bool same = own->size() == main->size() &&
                    std::equal(own->begin(), own->end(), main->begin(), [](const EnvMember& a, const EnvMember& b) {
                        return a.name == b.name && a.type == b.type && a.optional == b.optional;
                    });
        out += "\n";
        out += same ? "export type " + workerEnvName(svc.Name) + " = Env;\n" : render(workerEnvName(svc.Name), *own);
        // names lists every declared type in output order, with Env first.
        types.names.push_back(workerEnvName(svc.Name));
    }
    return types;
}

}  // namespace db
