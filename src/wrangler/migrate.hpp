#pragma once
// Turning a plain Cloudflare Worker project (its wrangler.toml) into an
// Oakhollow project. wrangler.toml is read by the same reader as
// oakhollow.toml (which accepts every key wrangler does), so the modelled
// parts land in their own structures and everything else passes through.

#include <string>
#include <vector>

#include "project/config.hpp"
#include "util/result.hpp"

namespace wrangler {

/// wrangler.toml as a migration sees it: the decoded record, the keys it
/// declares (top level and per environment, as "key" and "env.X.key"), and
/// the ones the record could not hold.
struct WranglerConfig {
    std::string Name;
    std::string Main;
    project::OakhollowConfig Config;
    std::vector<std::string> Declared;
    std::vector<std::string> NotCarried;
};

/// Decodes wrangler.toml text. A syntax error, a modelled key of the wrong
/// type or nesting that is too deep fails with "wrangler.toml:<line>:<col>: ...".
util::Result<WranglerConfig> decodeWranglerToml(const std::string& text);

/// Reads dir/wrangler.toml: "no wrangler.toml found in <dir>" when absent,
/// "failed to read wrangler.toml: ..." or "failed to parse wrangler.toml: ...".
util::Result<WranglerConfig> DetectWranglerToml(const std::string& dir);

/// The Oakhollow configuration for a Wrangler project: everything it
/// declares plus the standard build, dev and deploy commands.
project::OakhollowConfig ConvertWranglerToOakhollow(const WranglerConfig& wrangler);

/// The text of oakhollow.toml for cfg.
std::string oakhollowTomlText(const project::OakhollowConfig& cfg);

/// Writes oakhollowTomlText(cfg) to path (mode 0644), replacing the file in
/// one step.
util::Result<void> GenerateOakhollowToml(const project::OakhollowConfig& cfg, const std::string& path);

/// path kept under the first free name of path + suffix, path + suffix + ".1",
/// ...: never replaces an earlier copy. Returns the name it was kept under.
util::Result<std::string> keepAside(const std::string& path, const std::string& suffix);

}  // namespace wrangler
