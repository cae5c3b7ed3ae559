#pragma once
// Checks of Postgres connection strings before they reach wrangler, and the
// masking that keeps their passwords out of every message.

#include <string>

#include "util/result.hpp"

namespace db {

/// What stands in a message where a connection string's password was.
constexpr const char* kPasswordMask = "****";

/// connStr with every password replaced by kPasswordMask: the one in the
/// user information (the text between the colon after the user name and the
/// last '@') and the value of each "password=" parameter, in a URL's query
/// or in the key=value form. Strings without a password come back unchanged.
std::string MaskConnectionString(const std::string& connStr);

/// The parts of a connection string that the checks look at.
struct ParsedURL {
    std::string scheme;    ///< lower case, empty when there is none
    std::string hostname;  ///< host without port or IPv6 brackets
    std::string path;      ///< decoded
};

/// Parses rawURL with the rules of Go's net/url (scheme, authority with
/// user information, host and optional numeric port, path). A failure reads
/// `parse "<url>": <reason>` with the URL's password masked; no part of a
/// password ever appears in the reason.
util::Result<ParsedURL> parseURL(const std::string& rawURL);

/// Fails, without showing the string, when connStr holds a double quote, a
/// backslash, a line break or another control character: a URL never needs
/// one unescaped, and such a string would break out of the quoted .env and
/// oakhollow.toml values and the messages it is written into. Every
/// connection string is checked this way before it is used or written.
util::Result<void> CheckConnectionStringCharacters(const std::string& connStr);

/// Fails when connStr (already resolved: a "$" in it is a plain character)
/// is not usable as a local Postgres connection string: empty, unparseable, a scheme other than
/// postgres/postgresql, no host, no database name, or characters
/// CheckConnectionStringCharacters refuses. Messages never show the password.
util::Result<void> ValidatePostgresConnectionString(const std::string& connStr);

}  // namespace db
