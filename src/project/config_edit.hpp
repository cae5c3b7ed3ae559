#pragma once
// The one editor of oakhollow.toml. Edits are made on the text so the user's
// comments and layout survive, but every place is found through the decoded
// document (which block a key stands in), and every value is written with
// tomlQuote, which the reader decodes back to the same text.

#include <string>

#include "project/config.hpp"
#include "util/result.hpp"

namespace project {

/// text with a new table appended: an empty line, the comment line (when
/// non-empty), the header line ("[[services]]") and one `key = value` line
/// per entry.
std::string appendTable(const std::string& text, const std::string& comment, const std::string& header,
                        const TomlEntries& entries);

/// Sets key to the string value in the entry of the array of tables at
/// arrayPath ("d1_databases", "env.staging.d1_databases") whose `binding` is
/// binding: the value is replaced where it stands, or a line is added under
/// the entry's header. Fails when the text does not decode or holds no
/// such entry.
util::Result<std::string> setEntryString(const std::string& text, const std::string& arrayPath,
                                         const std::string& binding, const std::string& key, const std::string& value);

/// Appends a [[services]] block for serviceName with entry mainPath to
/// ./oakhollow.toml unless a [[services]] entry of that name exists. A read
/// failure is returned as it is; a write failure as
/// "failed to update oakhollow.toml: <cause>".
util::Result<void> AppendServiceToOakhollowToml(const std::string& serviceName, const std::string& mainPath);

/// The top-level `api_key` string of the project's oakhollow.toml (the
/// nearest one upward from the working directory), as the decoder reads it;
/// empty text when there is none or the file cannot be read or decoded.
std::string GetApiKeyFromToml();

}  // namespace project
