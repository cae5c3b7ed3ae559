#include "project/redact.hpp"

#include <array>
#include <string_view>

#include "util/strings.hpp"

namespace project {

namespace {
// True when a "--" stands before position i (after the program path), so
// the word there is an argument whatever it looks like.
bool onlyAfterDashes(const std::vector<std::string>& args, std::size_t i) {
    for (std::size_t k = 1; k < i; ++k) {
        if (args[k] == "--") return true;
    }
    return false;
}
}  // namespace

std::vector<std::string> redactArgs(const std::vector<std::string>& args) {
    std::vector<std::string> out = args;
    // Positions of the words that are neither the program, nor flags, nor
    // a flag's value. Only --env takes a value among the flags that can
    // stand in a `secrets set` line; any other flag is taken as a switch, so
    // a doubtful word counts as positional and is hidden rather than shown.
    std::vector<std::size_t> positional;
    bool onlyPositional = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (onlyPositional || a.size() < 2 || a[0] != '-') {
            positional.push_back(i);
            continue;
        }
        if (a == "--") {
            onlyPositional = true;
            continue;
        }
        if (a == "--env" && i + 1 < args.size()) ++i;
    }
    if (positional.size() < 2) return out;
    const std::string& group = args[positional[0]];
    if (group != "secrets" && group != "secret") return out;
    const std::string& verb = args[positional[1]];
    if (verb == "list") return out;
    std::size_t hideAfter = positional[1];
    if (verb == "set") {
        if (positional.size() < 3) return out;
        hideAfter = positional[2];
    }
    // Every word after the key (or, for a verb of unknown meaning, after the
    // verb) is taken for a value unless it is one of the command's own
    // flags: a value that begins with a dash, or a mistaken second value, is
    // no less secret.
    for (std::size_t i = hideAfter + 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--env" && i + 1 < args.size() && !onlyAfterDashes(args, i)) {
            ++i;
            continue;
        }
        if ((util::startsWith(a, "--env=") || a == "--" || a == "-h" || a == "--help") && !onlyAfterDashes(args, i)) {
            continue;
        }
        out[i] = "***";
    }
    return out;
}

std::string redactText(const std::string& text, const std::vector<std::string>& args) {
    const std::vector<std::string> shown = redactArgs(args);
    std::string out = text;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (shown[i] == args[i] || args[i].empty()) continue;
        // A parser quotes a dashed word without its dashes ('x' in -xyz), so
        // the bare value is looked for too.
        const std::string& value = args[i];
        std::size_t dashes = value.find_first_not_of('-');
        for (const std::string& needle : {value, dashes == std::string::npos ? std::string() : value.substr(dashes)}) {
            if (needle.size() < 2) continue;
            std::size_t pos = 0;
            while ((pos = out.find(needle, pos)) != std::string::npos) {
                out.replace(pos, needle.size(), "***");
                pos += 3;
            }
        }
    }
    return out;
}

std::string commandLineText(const std::vector<std::string>& args) {
    return util::join(redactArgs(args), " ");
}

namespace {

bool isKeyStart(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool isKeyChar(char c) {
    return isKeyStart(c) || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

std::string marker(std::size_t chars, std::size_t lines) {
    if (chars == 0) return "<empty>";
    std::string out = "<set, " + std::to_string(chars) + " chars";
    if (lines > 1) out += ", " + std::to_string(lines) + " lines";
    return out + ">";
}

}  // namespace

bool isSecretsFile(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return base == ".env" || util::startsWith(base, ".env.") || base == ".dev.vars" ||
           util::startsWith(base, ".dev.vars.");
}

std::string maskEnvValues(const std::string& envText) {
    const std::vector<std::string> lines = util::split(envText, "\n");
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        const std::string& line = lines[i];
        const std::string t = util::trim(line);
        if (t.empty() || t[0] == '#') {
            out += line;
            continue;
        }
        // [export] KEY [blanks] = value
        std::size_t p = line.find_first_not_of(" \t");
        if (line.compare(p, 7, "export ") == 0) p = line.find_first_not_of(" \t", p + 7);
        if (p == std::string::npos || !isKeyStart(line[p])) {
            out += "<hidden line>";
            continue;
        }
        while (p < line.size() && isKeyChar(line[p])) ++p;
        while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
        if (p >= line.size() || (line[p] != '=' && line[p] != ':')) {
            const bool bareKey = p >= line.size() || line.find_first_not_of(" \t\r", p) == std::string::npos;
            out += bareKey ? "<no value>" : "<hidden line>";
            continue;
        }
        // A base64 line of a multi-line value ("...Qu==") is no assignment:
        // a name that long, or a value that starts with '=', hides the line.
        if (p > 64 + line.find_first_not_of(" \t") + 7 || (p + 1 < line.size() && line[p + 1] == '=')) {
            out += "<hidden line>";
            continue;
        }
        const std::string head = line.substr(0, p + 1);
        std::size_t v = line.find_first_not_of(" \t", p + 1);
        if (v == std::string::npos || line[v] == '\r') {
            out += head + marker(0, 1);
            continue;
        }
        const char q = line[v];
        if (q == '"' || q == '\'' || q == '`') {
            // A quoted value ends at its closing quote, on this line or a later one.
            std::size_t chars = 0;
            std::size_t spanned = 1;
            std::size_t at = v + 1;
            std::size_t row = i;
            bool closed = false;
            while (true) {
                const std::string& cur = lines[row];
                for (; at < cur.size(); ++at) {
                    if (q == '"' && cur[at] == '\\' && at + 1 < cur.size()) {
                        ++at;
                        ++chars;
                        continue;
                    }
                    if (cur[at] == q) {
                        closed = true;
                        break;
                    }
                    ++chars;
                }
                if (closed || row + 1 >= lines.size()) break;
                ++row;
                ++spanned;
                ++chars;  // the line break inside the value
                at = 0;
            }
            out += head + marker(chars, spanned);
            i = row;
            continue;
        }
        // Unquoted: up to an inline comment (" #"), trailing blanks dropped.
        std::string value = line.substr(v);
        if (std::size_t hash = value.find(" #"); hash != std::string::npos) value.resize(hash);
        out += head + marker(util::trim(value).size(), 1);
    }
    return out;
}

namespace {

constexpr std::array<std::string_view, 11> kCredentialWords = {"api_key",    "apikey",     "api-key",   "token",
                                                               "password",   "passwd",     "secret",    "private_key",
                                                               "privatekey", "access_key", "credential"};

const std::string kHidden = "<hidden>";

bool namesCredential(const std::string& key) {
    const std::string lower = util::toLower(key);
    for (std::string_view word : kCredentialWords) {
        if (lower.find(word) != std::string::npos) return true;
    }
    return false;
}

// A bare word a program would use as a name or a type ("string", "null",
// "process.env.TOKEN"), which is no secret and keeps code readable.
bool isPlainName(const std::string& word) {
    if (word.empty()) return true;
    for (char c : word) {
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '.';
        if (!letter) return false;
    }
    return word.size() < 24;
}

// The key of an assignment line and where its value starts, or npos.
std::size_t valueStart(const std::string& line, std::string& key) {
    std::size_t p = line.find_first_not_of(" \t");
    if (p == std::string::npos) return std::string::npos;
    if (line.compare(p, 7, "export ") == 0) p = line.find_first_not_of(" \t", p + 7);
    if (p == std::string::npos) return std::string::npos;
    std::size_t end = p;
    if (line[p] == '"' || line[p] == '\'') {
        end = line.find(line[p], p + 1);
        if (end == std::string::npos) return std::string::npos;
        key = line.substr(p + 1, end - p - 1);
        ++end;
    } else {
        // A key runs to the separator; an .npmrc key holds ':' and '/'
        // ("//registry.npmjs.org/:_authToken=..."), so '=' is looked for first.
        std::size_t eq = line.find('=', p);
        std::size_t colon = line.find(':', p);
        std::size_t sep = eq != std::string::npos ? eq : colon;
        if (sep == std::string::npos) return std::string::npos;
        key = util::trim(line.substr(p, sep - p));
        if (key.empty() || key.find_first_of(" \t(){}") != std::string::npos) {
            // "const token = ..." is code: its last word is the key.
            std::string head = util::trim(line.substr(p, sep - p));
            std::size_t blank = head.find_last_of(" \t");
            if (blank == std::string::npos || head.find_first_of("(){}") != std::string::npos) {
                return std::string::npos;
            }
            key = head.substr(blank + 1);
        }
        end = sep;
    }
    std::size_t sep = line.find_first_not_of(" \t", end);
    if (sep == std::string::npos || (line[sep] != '=' && line[sep] != ':')) return std::string::npos;
    // "==" and "=>" are code, not assignments.
    if (sep + 1 < line.size() && (line[sep + 1] == '=' || line[sep + 1] == '>')) return std::string::npos;
    return line.find_first_not_of(" \t", sep + 1);
}

std::string maskAssignment(const std::string& line) {
    std::string key;
    std::size_t v = valueStart(line, key);
    if (v == std::string::npos || !namesCredential(key)) return line;
    const char q = line[v];
    if (q == '"' || q == '\'' || q == '`') {
        std::size_t close = line.find(q, v + 1);
        if (close == v + 1) return line;  // an empty literal hides nothing
        if (close == std::string::npos) return line.substr(0, v + 1) + kHidden;
        return line.substr(0, v + 1) + kHidden + line.substr(close);
    }
    std::size_t end = line.find_first_of(" \t,;#", v);
    if (end == std::string::npos) end = line.size();
    std::string word = line.substr(v, end - v);
    if (!word.empty() && word.back() == '\r') word.pop_back();
    if (isPlainName(word)) return line;
    return line.substr(0, v) + kHidden + line.substr(v + word.size());
}

// "scheme://user:password@" becomes "scheme://user:<hidden>@".
std::string maskAddressPasswords(std::string line) {
    std::size_t from = 0;
    while (true) {
        std::size_t scheme = line.find("://", from);
        if (scheme == std::string::npos) return line;
        std::size_t start = scheme + 3;
        std::size_t end = line.find_first_of(" \t\"'`/?#<>", start);
        if (end == std::string::npos) end = line.size();
        std::size_t at = line.rfind('@', end);
        std::size_t colon = line.find(':', start);
        if (at != std::string::npos && at >= start && colon != std::string::npos && colon < at && at > colon + 1) {
            line.replace(colon + 1, at - colon - 1, kHidden);
            end = colon + 1 + kHidden.size();
        }
        from = end;
    }
}

}  // namespace

std::string maskSecrets(const std::string& text) {
    const std::vector<std::string> lines = util::split(text, "\n");
    std::string out;
    bool inPrivateKey = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        const std::string& line = lines[i];
        if (util::contains(line, "-----BEGIN") && util::contains(line, "PRIVATE KEY-----")) {
            inPrivateKey = true;
            out += line + "\n" + kHidden;
            continue;
        }
        if (inPrivateKey) {
            if (util::contains(line, "-----END")) {
                inPrivateKey = false;
                out += line;
            } else {
                if (!out.empty() && out.back() == '\n') out.pop_back();
            }
            continue;
        }
        out += maskAddressPasswords(maskAssignment(line));
    }
    return out;
}

}  // namespace project
