#include "db/connection_string.hpp"

#include <array>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "db/postgres_url.hpp"
#include "project/env_file.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace db {
namespace {

bool isNameStart(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool isNameChar(char c) {
    return isNameStart(c) || (c >= '0' && c <= '9');
}

bool isName(std::string_view s) {
    if (s.empty() || !isNameStart(s[0])) return false;
    for (char c : s) {
        if (!isNameChar(c)) return false;
    }
    return true;
}

// The variable a string stands for as a whole: "$NAME" or "${NAME}".
std::optional<std::string> wholeVariable(const std::string& s) {
    if (s.size() > 1 && s[0] == '$' && isName(std::string_view(s).substr(1))) return s.substr(1);
    if (s.size() > 3 && s.compare(0, 2, "${") == 0 && s.back() == '}' &&
        isName(std::string_view(s).substr(2, s.size() - 3))) {
        return s.substr(2, s.size() - 3);
    }
    return std::nullopt;
}

// The first "$NAME" or "${NAME}" inside s, for the message; "$" alone
// otherwise.
std::string firstReference(const std::string& s) {
    std::size_t at = s.find('$');
    std::size_t start = at + 1;
    if (start < s.size() && s[start] == '{') ++start;
    std::size_t end = start;
    while (end < s.size() && isNameChar(s[end])) ++end;
    if (end == start) return "$";
    return "$" + s.substr(start, end - start);
}

// The value of name: the process environment first, then the project's
// local variable files, as the dev runtime reads them.
std::optional<std::string> lookUp(const std::string& name, const std::string& projectRoot) {
    if (const char* value = std::getenv(name.c_str()); value && *value) return std::string(value);
    for (const char* file : {".env", ".dev.vars"}) {
        const std::string path = util::joinPath(projectRoot, file);
        if (!util::isRegularFile(path)) continue;
        auto text = util::readFile(path);
        if (!text) continue;
        auto vars = project::parseEnvText(*text);
        auto it = vars.find(name);
        if (it != vars.end() && !it->second.empty()) return it->second;
    }
    return std::nullopt;
}

// libpq parameters that choose a server, a socket or a local credential
// file, which a string from the project file may not set.
constexpr std::array<std::string_view, 9> kRefusedParameters = {
    "host", "hostaddr", "service", "passfile", "sslcert", "sslkey", "sslrootcert", "sslcrl", "sslcrldir"};

std::optional<std::string> refusedParameter(const std::string& connStr) {
    std::size_t question = connStr.find('?');
    if (question == std::string::npos) return std::nullopt;
    std::string query = connStr.substr(question + 1, connStr.find('#', question) - question - 1);
    for (const std::string& pair : util::split(query, "&")) {
        const std::string key = util::toLower(util::percentDecode(pair.substr(0, pair.find('='))));
        for (std::string_view refused : kRefusedParameters) {
            if (key == refused) return key;
        }
    }
    return std::nullopt;
}

std::string bindingText(const project::PostgresDatabase& db) {
    return "connection string of binding " + util::quote(db.Binding);
}

struct Resolved {
    std::string connStr;
    bool fromVariable = false;
};

util::Result<Resolved> resolve(const project::PostgresDatabase& db, const std::string& projectRoot) {
    const std::string written = util::trim(db.ConnectionString);
    if (auto name = wholeVariable(written)) {
        auto value = lookUp(*name, projectRoot);
        if (!value) {
            return util::fail(util::format("%s: $%s is not set (looked in %s)", bindingText(db).c_str(), name->c_str(),
                                           kConnectionVariableSources));
        }
        // The value is the user's own: it may name any server, but it is no
        // connection string when it has another scheme, and then nothing of
        // it is shown (it may be any secret).
        auto url = parseURL(*value);
        if (!url || (url->scheme != "postgres" && url->scheme != "postgresql")) {
            return util::fail(
                util::format("%s: $%s does not hold a postgres:// URL", bindingText(db).c_str(), name->c_str()));
        }
        if (auto clean = CheckConnectionStringCharacters(*value); !clean) {
            return util::wrapErr(bindingText(db) + " ($" + *name + ")", clean.error());
        }
        if (auto valid = ValidatePostgresConnectionString(*value); !valid) {
            return util::wrapErr(bindingText(db) + " ($" + *name + ")", valid.error());
        }
        return Resolved{*value, true};
    }
    if (util::contains(written, "$")) {
        return util::fail(util::format(
            "%s embeds %s: a variable may stand only for the whole string (\"$NAME\"), never inside a string "
            "that names its own host, user or socket",
            bindingText(db).c_str(), firstReference(written).c_str()));
    }
    // A quote or a line break is refused before anything quotes the string.
    if (auto clean = CheckConnectionStringCharacters(written); !clean) {
        return util::wrapErr(bindingText(db), clean.error());
    }
    if (auto valid = ValidatePostgresConnectionString(written); !valid) {
        return util::wrapErr(bindingText(db), valid.error());
    }
    if (auto key = refusedParameter(written)) {
        return util::fail(
            util::format("%s sets %s in its parameters: name the server in the URL itself, or put "
                         "the whole string in a variable (\"$NAME\")",
                         bindingText(db).c_str(), util::quote(*key).c_str()));
    }
    return Resolved{written, false};
}

// True when the URL's user information holds a password.
bool hasPassword(const std::string& connStr) {
    std::size_t start = connStr.find("://");
    if (start == std::string::npos) return false;
    start += 3;
    std::size_t end = connStr.find_first_of("/?#", start);
    std::string authority = connStr.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::size_t at = authority.rfind('@');
    return at != std::string::npos && authority.substr(0, at).find(':') != std::string::npos;
}

bool hasPasswordParameter(const std::string& connStr) {
    std::size_t question = connStr.find('?');
    if (question == std::string::npos) return false;
    for (const std::string& pair : util::split(connStr.substr(question + 1), "&")) {
        if (util::toLower(pair.substr(0, pair.find('='))) == "password") return true;
    }
    return false;
}

}  // namespace

util::Result<std::string> resolveConnectionString(const project::PostgresDatabase& db, const std::string& projectRoot) {
    auto resolved = resolve(db, projectRoot);
    if (!resolved) return util::fail(resolved.error());
    return resolved->connStr;
}

util::Result<std::vector<project::PostgresDatabase>> resolveConnectionStrings(
    const std::vector<project::PostgresDatabase>& databases, const std::string& projectRoot) {
    std::vector<project::PostgresDatabase> out = databases;
    for (auto& db : out) {
        auto resolved = resolveConnectionString(db, projectRoot);
        if (!resolved) return util::fail(resolved.error());
        db.ConnectionString = *resolved;
    }
    return out;
}

util::Result<std::string> clientConnectionString(const project::PostgresDatabase& db, const std::string& projectRoot) {
    auto resolved = resolve(db, projectRoot);
    if (!resolved) return util::fail(resolved.error());
    std::string connStr = resolved->connStr;
    if (resolved->fromVariable || hasPassword(connStr) || hasPasswordParameter(connStr)) return connStr;
    // Without a password of its own the client would offer the project's
    // server PGPASSWORD or a matching ~/.pgpass line. No file can exist
    // under /dev/null, so the password file is skipped without a warning.
    std::size_t hash = connStr.find('#');
    std::string fragment = hash == std::string::npos ? "" : connStr.substr(hash);
    if (hash != std::string::npos) connStr.erase(hash);
    connStr += connStr.find('?') == std::string::npos ? "?" : "&";
    connStr += "password=&passfile=/dev/null/none" + fragment;
    return connStr;
}

}  // namespace db
