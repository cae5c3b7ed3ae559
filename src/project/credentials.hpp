#pragma once
// The stored login: one API key in ~/.oakhollow/credentials.json (directory
// 0700, file 0600), and the one place that decides which key is in force.

#include <optional>
#include <string>

#include "util/result.hpp"

namespace project {

struct Credentials {
    std::string APIKey;  ///< "api_key"
};

/// ~/.oakhollow/credentials.json, worked out from the home directory.
util::Result<std::string> credentialsPath();

/// The stored login; none when the file is missing or its key is empty.
/// Unreadable files and invalid JSON are errors.
util::Result<std::optional<Credentials>> LoadCredentials();

/// Writes the stored login, creating ~/.oakhollow when missing. The
/// directory ends up 0700 and the file 0600 on every write, whatever modes
/// they had before.
util::Result<void> SaveCredentials(const std::string& apiKey);

/// The API key in force: OAKHOLLOW_API_KEY, else an api_key line in
/// ./oakhollow.toml, else the stored login, else empty text. Never fails.
std::string GetAPIKey();

}  // namespace project
