#pragma once
// The `Env` interfaces of a project's workers, read from the wrangler
// configuration generated for each worker: every binding kind wrangler
// knows becomes the member `wrangler types` writes for it (same name, same
// type), vars become their literal types, and the secrets of the local
// secrets file become strings. Reading the generated file instead of the
// project file means a binding passed through to wrangler is never missed.

#include <string>
#include <vector>

#include "db/typegen.hpp"
#include "project/config.hpp"
#include "util/result.hpp"

namespace db {

/// One member of an Env interface.
struct EnvMember {
    std::string name;
    std::string type;
    /// Declared in some of the file's environments only.
    bool optional = false;
};

/// The members `wrangler types` gives the configuration text wranglerToml:
/// those of the top level and of every [env.X] block, a member missing from
/// some of them optional, the literal types of a var that differs between
/// them joined with " | ". entryModule is the module specifier of the
/// worker's own entry as seen from the types file ("../src/index"): the
/// Durable Object and Workflow classes of the worker are typed from it
/// (empty: named in a comment). Kinds come in wrangler's order: KV, R2, D1,
/// ..., assets, then vars (in name order), then Durable Objects, services
/// and workflows.
util::Result<std::vector<EnvMember>> envMembersOfWranglerToml(const std::string& wranglerToml,
                                                              const std::string& entryModule);

/// The names a dotenv-style secrets file (".dev.vars") defines, in file
/// order, each once, read as the dev runtime reads the file
/// (project::envAssignments).
std::vector<std::string> dotEnvNames(const std::string& text);

/// The module specifier of projectPath (relative to the project root, a
/// .ts/.js/.mts/.mjs extension dropped) as seen from the file typesPath
/// (relative to the project root too): "src/index.ts" from
/// "shared/types.ts" is "../src/index".
std::string moduleSpecifierFrom(const std::string& typesPath, const std::string& projectPath);

/// The type name a project worker's bindings get: PascalCase of the service
/// name followed by "Env" ("auth-hook" gives AuthHookEnv).
std::string workerEnvName(const std::string& service);

/// The Env types of every worker of config and their names: `export
/// interface Env` for the main worker, then for each service
/// `<Service>Env` (workerEnvName), written in full when its bindings
/// differ from the main worker's and as an alias of Env when they do not. secrets (from the local secrets file) are
/// members of every worker's Env as strings, after the configuration's own members; typesPath is where the types file
/// goes, relative to the project root. Fails when a generated configuration cannot be read back.
util::Result<EnvTypes> GenerateEnvTypes(const project::OakhollowConfig& config, const std::vector<std::string>& secrets,
                                        const std::string& typesPath);

}  // namespace db
