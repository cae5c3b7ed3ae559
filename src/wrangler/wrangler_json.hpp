#pragma once
// wrangler.json and wrangler.jsonc: JSON with comments and trailing commas,
// as wrangler reads them. The values are decoded by nlohmann-json (comments
// skipped); a small scanner that respects strings and comments removes
// trailing commas first (the packaged nlohmann-json has no option for them)
// and keeps what a person wrote beyond the values: comments, placed by the
// member they stand before or after, and numbers as written.

#include <map>
#include <string>
#include <vector>

#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace wrangler {

/// A member's place in the document: its keys and array indexes joined
/// with kPathSeparator; the document itself is "".
constexpr char kPathSeparator = '\x1f';

/// A decoded wrangler.json(c). (nlohmann's json may throw while copying;
/// this record is only ever moved.)
struct JsonConfig {  // NOLINT(bugprone-exception-escape)
    /// The document, members in file order.
    nlohmann::ordered_json doc;
    /// Comment lines before a member (or array element), by its path.
    std::map<std::string, std::vector<std::string>> before;
    /// The comment on a member's last line, after its value.
    std::map<std::string, std::string> after;
    /// Comment lines after the last member of an object or array, by its
    /// path ("" holds the ones at the end of the file).
    std::map<std::string, std::vector<std::string>> atEnd;
    /// Every number as written ("0.10", "1e3"), by its path.
    std::map<std::string, std::string> numbers;
};

/// Decodes wrangler.json(c) text. A syntax error fails with
/// "<fileName>:<line>:<column>: <what>"; nesting deeper than
/// project::kMaxTomlNesting, or a document that is not an object, fails too.
util::Result<JsonConfig> decodeWranglerJson(const std::string& text, const std::string& fileName);

/// The document as a TOML table: objects as tables, arrays as arrays, null
/// members left out. Fails for an integer TOML cannot hold.
util::Result<toml::table> jsonToToml(const nlohmann::ordered_json& doc, const std::string& fileName);

/// TOML text for a decoded wrangler.json(c) that reads like it: every comment
/// next to the member it stood by (the ones at the end of an object after
/// its table), objects as [tables], arrays of objects as [[tables]], numbers
/// as written, members in file order (a table's plain values first, as
/// TOML needs). Members TOML cannot hold (null) stand as comments saying
/// so; their paths ("a.b") are added to notCarried. "$schema", an editor's
/// hint, is kept as a comment.
std::string jsonConfigTomlText(const JsonConfig& config, std::vector<std::string>& notCarried);

}  // namespace wrangler
