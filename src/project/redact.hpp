#pragma once
// What of a command line may be recorded: the CLI log, the telemetry sent
// to the platform, the healer's prompt and its log line all go through
// here, so a secret typed on the command line never leaves in any of them.

#include <string>
#include <vector>

namespace project {

/// The process arguments (program path first) as they may be logged or
/// reported. A line whose first word is `secret` or `secrets` has its
/// values written as "***": for `set`, every word after the key; for
/// `list`, none; for any other verb (wrangler's `put`, a typo), every word
/// after the verb, since what they mean is unknown. Flags of the command
/// (--env and its value, --, -h, --help) stay readable.
std::vector<std::string> redactArgs(const std::vector<std::string>& args);

/// text with every value that redactArgs hides in args written as "***",
/// for messages (such as a parser's complaint about a word) that may quote
/// an argument.
std::string redactText(const std::string& text, const std::vector<std::string>& args);

/// redactArgs joined with single blanks.
std::string commandLineText(const std::vector<std::string>& args);

/// True for a file that holds secret values by convention: ".env",
/// ".env.<anything>", ".dev.vars" and ".dev.vars.<anything>" (by base name).
bool isSecretsFile(const std::string& path);

/// The text of a .env-style file with every value replaced by a marker, so
/// a model (or any other reader outside the machine) learns which keys are
/// set and nothing of their values: `KEY=<set, 12 chars>`, `KEY=<empty>`,
/// and for a quoted value that spans lines `KEY=<set, 120 chars, 3 lines>`.
/// `export KEY=...`, single, double and backtick quotes and inline comments
/// are understood; comments and blank lines stay; a key alone becomes
/// "<no value>" and any other line that is not a `KEY=value` assignment
/// "<hidden line>".
std::string maskEnvValues(const std::string& envText);

/// text (any file: oakhollow.toml, .npmrc, JSON, YAML, source) with what
/// looks like a credential replaced by "<hidden>", for a reader outside the
/// machine such as a model: the value of an assignment whose key names a
/// credential (`api_key`, `apikey`, `token`, `_authToken`, `password`,
/// `passwd`, `secret`, `private_key`, `access_key`, `credential`, in any
/// case, in `key = "v"`, `key: v`, `"key": "v"` or `KEY=v` form) when the
/// value is a literal (quoted, or a bare word that is no plain code name),
/// the password of every `scheme://user:password@` address, and the body of
/// every PEM private key. Everything else is kept as it stands.
std::string maskSecrets(const std::string& text);

}  // namespace project
