#pragma once
// Turning a plain Cloudflare Worker project (its wrangler.json, wrangler.jsonc
// or wrangler.toml) into an Oakhollow project. A wrangler configuration is
// read by the same reader as oakhollow.toml (which accepts every key
// wrangler does), a JSON one after it is turned into the same decoded
// document, so one reader decides what a configuration means.

#include <array>
#include <string>
#include <vector>

#include "project/config.hpp"
#include "util/result.hpp"

namespace wrangler {

/// wrangler's configuration files, in the order wrangler prefers them when
/// a folder holds several.
inline constexpr std::array<const char*, 3> kWranglerConfigFiles = {"wrangler.json", "wrangler.jsonc", "wrangler.toml"};

/// The configuration file wrangler would read in dir (a name of
/// kWranglerConfigFiles), or empty text when dir holds none.
std::string wranglerConfigIn(const std::string& dir);

/// A wrangler configuration as a migration sees it: the file it came from,
/// the decoded record, the keys it declares (top level and per environment,
/// as "key" and "env.X.key"), and the ones the record could not hold.
struct WranglerConfig {
    std::string File;
    std::string Name;
    std::string Main;
    project::OakhollowConfig Config;
    std::vector<std::string> Declared;
    std::vector<std::string> NotCarried;
};

/// Decodes a wrangler configuration's text; fileName (wrangler.json,
/// wrangler.jsonc or wrangler.toml) says which form it has. A syntax error, a
/// modelled key of the wrong type or nesting that is too deep fails with
/// "<fileName>:<line>:<col>: ...".
util::Result<WranglerConfig> decodeWranglerConfig(const std::string& text, const std::string& fileName);

/// decodeWranglerConfig for wrangler.toml text.
util::Result<WranglerConfig> decodeWranglerToml(const std::string& text);

/// Reads the configuration wrangler would read in dir: "no wrangler
/// configuration (wrangler.json, wrangler.jsonc or wrangler.toml) found in
/// <dir>" when there is none, "failed to read <file>: ..." or "failed to
/// parse <file>: ...".
util::Result<WranglerConfig> DetectWranglerConfig(const std::string& dir);

/// The project configuration of a hand-written wrangler configuration at
/// path (any of the three forms), for commands run where there is no
/// oakhollow.toml.
util::Result<project::OakhollowConfig> ParseWranglerConfig(const std::string& path);

/// path kept under the first free name of path + suffix, path + suffix + ".1",
/// ...: never replaces an earlier copy. Returns the name it was kept under.
util::Result<std::string> keepAside(const std::string& path, const std::string& suffix);

}  // namespace wrangler
