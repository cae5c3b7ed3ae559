#pragma once
// Turning a plain Cloudflare Worker project (its wrangler.toml) into an
// Oakhollow project: detection, conversion and the new oakhollow.toml.

#include <map>
#include <string>
#include <vector>

#include "project/config.hpp"
#include "util/result.hpp"

namespace wrangler {

struct WranglerD1 {
    std::string Binding;
    std::string DatabaseName;
    std::string DatabaseID;
};

struct WranglerKV {
    std::string Binding;
    std::string ID;
};

/// The part of wrangler.toml that a migration reads.
struct WranglerConfig {
    std::string Name;
    std::string Main;
    std::string CompatibilityDate;
    std::vector<std::string> CompatibilityFlags;
    std::vector<WranglerD1> D1Databases;
    std::vector<WranglerKV> KVNamespaces;
    std::map<std::string, std::string> Vars;
};

/// Decodes TOML text into a WranglerConfig. Unknown keys are ignored; a
/// known key holding a value of another type is an error naming its line.
util::Result<WranglerConfig> decodeWranglerToml(const std::string& text);

/// Reads dir/wrangler.toml: "no wrangler.toml found in <dir>" when absent,
/// "failed to read wrangler.toml: ..." or "failed to parse wrangler.toml: ...".
util::Result<WranglerConfig> DetectWranglerToml(const std::string& dir);

/// The Oakhollow configuration for a Wrangler project: name, entry point,
/// compatibility date (2024-01-01 when absent), D1 databases, KV namespaces
/// and the standard build, dev and deploy commands.
project::OakhollowConfig ConvertWranglerToOakhollow(const WranglerConfig& wrangler);

/// The text of oakhollow.toml for cfg.
std::string oakhollowTomlText(const project::OakhollowConfig& cfg);

/// Writes oakhollowTomlText(cfg) to path (mode 0644), replacing the file in
/// one step.
util::Result<void> GenerateOakhollowToml(const project::OakhollowConfig& cfg, const std::string& path);

}  // namespace wrangler
