#pragma once
// Generation of wrangler's own configuration from an OakhollowConfig: the
// main worker's wrangler.toml (build step, bindings, staging and production
// environments) and one file per extra service worker. The text is built
// line by line in a fixed order; every value is written Go-%q style.

#include <string>

#include "project/config.hpp"
#include "util/result.hpp"

namespace wrangler {

/// The text of the main worker's wrangler.toml for cfg.
std::string renderWranglerToml(const project::OakhollowConfig& cfg);

/// The text of the wrangler file of service svc. The file is meant to live
/// one directory below the project root, so its main starts with "../".
std::string renderWranglerTomlForService(const project::OakhollowConfig& cfg, const project::Service& svc);

/// Writes renderWranglerToml(cfg) to outputPath (its directory must exist).
/// Fails with "failed to write wrangler.toml: <cause>" whatever the path.
util::Result<void> GenerateWranglerToml(const project::OakhollowConfig& cfg, const std::string& outputPath);

/// Writes renderWranglerTomlForService(cfg, svc) to outputPath. Fails with
/// "failed to write <outputPath>: <cause>".
util::Result<void> GenerateWranglerTomlForService(const project::OakhollowConfig& cfg, const project::Service& svc,
                                                  const std::string& outputPath);

}  // namespace wrangler
