#pragma once
// The oakhollow.toml that `migrate` writes: the project's wrangler
// configuration as a person wrote it (comments, block tables, numbers and
// strings as written), with what oakhollow.toml needs on top. A TOML file is
// taken line by line; a JSON one is first written as TOML that reads like
// it. Then:
// - every [env.X] gets `omit = [...]`: the keys wrangler does not inherit
//   into environments that the top level has and the environment does not
//   declare, so every environment keeps meaning what it meant;
// - keys neither wrangler nor oakhollow know stay as comments with the
//   reason, and are reported as not carried;
// - in a project of several workers, each service's own configuration goes
//   into its [[services]] entry ([services.triggers],
//   [[services.kv_namespaces]], ...), and paths are made relative to the
//   project root.

#include <string>
#include <vector>

#include "util/result.hpp"

namespace wrangler {

/// One worker's wrangler configuration.
struct MigrationSource {
    /// Its folder relative to the project root: "" for the root itself,
    /// "apps/api" for a worker of a monorepo.
    std::string dir;
    /// Its file name: wrangler.json, wrangler.jsonc or wrangler.toml.
    std::string file;
    /// The file's text.
    std::string text;
};

/// What `migrate` writes and what it has to say about it.
struct WrittenProject {
    /// The text of oakhollow.toml.
    std::string text;
    /// Keys kept only as comments ("legacy_key", "apps/api: env.staging"),
    /// each with the reason, as "<key> (<reason>)".
    std::vector<std::string> notCarried;
    /// One line each: a name or date the original leaves out.
    std::vector<std::string> notes;
};

/// The oakhollow.toml for a project whose main worker is configured by main
/// and whose other workers by services. Fails when a configuration does not
/// decode (with its file, line and column), when a service has no name, or
/// when the written text would not decode (a shape of the original this
/// writer cannot follow).
util::Result<WrittenProject> writeMigratedProject(const MigrationSource& main,
                                                  const std::vector<MigrationSource>& services);

/// The keys wrangler does not inherit into [env.X] that topKeys has and
/// envKeys lacks, in the order wrangler's list names them.
std::vector<std::string> omittedKeys(const std::vector<std::string>& topKeys, const std::vector<std::string>& envKeys);

}  // namespace wrangler
