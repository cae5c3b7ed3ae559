#include "db/postgres_url.hpp"

#include <cctype>
#include <cstring>

#include "util/strings.hpp"

namespace db {
namespace {

bool isHex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

int unhex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

bool isAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool hasControlByte(const std::string& s) {
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

// Characters that may stand unescaped in a host name (Go's shouldEscape in
// host mode, inverted); bytes of 0x80 and above are allowed too.
bool hostCharAllowed(char c) {
    return isAlnum(c) || (c != '\0' && std::strchr("!$&'()*+,;=:[]<>\"-_.~", c) != nullptr);
}

bool userinfoCharAllowed(char c) {
    return isAlnum(c) || (c != '\0' && std::strchr("-._:~!$&'()*+,;=%@", c) != nullptr);
}

enum class Part { Path, Host, Userinfo, Fragment };

// Decodes %XX escapes. The error texts name the bad piece, except in user
// information, where the piece could be part of a password.
util::Result<std::string> unescape(const std::string& s, Part part) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
                if (part == Part::Userinfo) return util::fail("net/url: invalid userinfo");
                return util::fail("invalid URL escape " + util::quote(s.substr(i, 3)));
            }
            // In a host name %-escapes are allowed for non-ASCII bytes only.
            if (part == Part::Host && unhex(s[i + 1]) < 8 && s.compare(i, 3, "%25") != 0) {
                return util::fail("invalid URL escape " + util::quote(s.substr(i, 3)));
            }
            out += static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2]));
            i += 2;
            continue;
        }
        if (part == Part::Host && static_cast<unsigned char>(c) < 0x80 && !hostCharAllowed(c)) {
            return util::fail("invalid character " + util::quote(std::string(1, c)) + " in host name");
        }
        out += c;
    }
    return out;
}

bool validOptionalPort(const std::string& port) {
    if (port.empty()) return true;
    if (port[0] != ':') return false;
    for (std::size_t i = 1; i < port.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(port[i]))) return false;
    }
    return true;
}

// Host and optional port of an authority; returns the host name alone.
util::Result<std::string> parseHost(const std::string& host) {
    if (!host.empty() && host[0] == '[') {
        auto close = host.rfind(']');
        if (close == std::string::npos) return util::fail("missing ']' in host");
        std::string colonPort = host.substr(close + 1);
        if (!validOptionalPort(colonPort)) {
            return util::fail("invalid port " + util::quote(colonPort) + " after host");
        }
        auto name = unescape(host.substr(1, close - 1), Part::Host);
        if (!name) return util::fail(name.error());
        return *name;
    }
    std::string name = host;
    auto colon = host.rfind(':');
    if (colon != std::string::npos) {
        std::string colonPort = host.substr(colon);
        if (!validOptionalPort(colonPort)) {
            return util::fail("invalid port " + util::quote(colonPort) + " after host");
        }
        name = host.substr(0, colon);
    }
    return unescape(name, Part::Host);
}

util::Result<std::string> parseAuthority(const std::string& authority) {
    auto at = authority.rfind('@');
    if (at == std::string::npos) return parseHost(authority);
    std::string userinfo = authority.substr(0, at);
    for (char c : userinfo) {
        if (!userinfoCharAllowed(c)) return util::fail("net/url: invalid userinfo");
    }
    auto decoded = unescape(userinfo, Part::Userinfo);
    if (!decoded) return util::fail(decoded.error());
    return parseHost(authority.substr(at + 1));
}

util::Result<ParsedURL> parseWithoutContext(const std::string& rawURL) {
    if (hasControlByte(rawURL)) return util::fail("net/url: invalid control character in URL");
    ParsedURL url;

    std::string rest = rawURL;
    auto hash = rest.find('#');
    std::string fragment;
    if (hash != std::string::npos) {
        fragment = rest.substr(hash + 1);
        rest.erase(hash);
    }

    // Scheme: a letter, then letters, digits, '+', '-' or '.', then ':'.
    for (std::size_t i = 0; i < rest.size(); ++i) {
        char c = rest[i];
        if (std::isalpha(static_cast<unsigned char>(c))) continue;
        if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
            if (i == 0) break;
            continue;
        }
        if (c == ':') {
            if (i == 0) return util::fail("missing protocol scheme");
            url.scheme = util::toLower(rest.substr(0, i));
            rest.erase(0, i + 1);
        }
        break;
    }

    auto question = rest.find('?');
    if (question != std::string::npos) rest.erase(question);

    if (!util::startsWith(rest, "/")) {
        if (!url.scheme.empty()) {
            // An opaque URL such as "postgres:db" has neither host nor path.
            return url;
        }
        auto slash = rest.find('/');
        if (rest.substr(0, slash).find(':') != std::string::npos) {
            return util::fail("first path segment in URL cannot contain colon");
        }
    }

    if ((!url.scheme.empty() || !util::startsWith(rest, "///")) && util::startsWith(rest, "//")) {
        std::string afterSlashes = rest.substr(2);
        auto slash = afterSlashes.find('/');
        std::string authority = afterSlashes.substr(0, slash);
        rest = slash == std::string::npos ? "" : afterSlashes.substr(slash);
        auto host = parseAuthority(authority);
        if (!host) return util::fail(host.error());
        url.hostname = *host;
    }

    auto path = unescape(rest, Part::Path);
    if (!path) return util::fail(path.error());
    url.path = *path;
    auto frag = unescape(fragment, Part::Fragment);
    if (!frag) return util::fail(frag.error());
    return url;
}

}  // namespace

namespace {

// Masks the value of every "password=" parameter: in a URL's query (up to
// the next '&') and in the key=value form (up to white space, or the closing
// quote of a quoted value).
std::string maskPasswordParameters(std::string text) {
    static const std::string kKey = "password=";
    std::size_t from = 0;
    while (true) {
        std::size_t at = util::toLower(text).find(kKey, from);
        if (at == std::string::npos) return text;
        char before = at == 0 ? ' ' : text[at - 1];
        std::size_t value = at + kKey.size();
        from = value;
        bool inQuery = before == '?' || before == '&';
        bool inKeywords = std::isspace(static_cast<unsigned char>(before)) != 0;
        if (!inQuery && !inKeywords) continue;
        std::size_t end = value;
        if (inQuery) {
            end = text.find('&', value);
        } else if (value < text.size() && text[value] == '\'') {
            end = value + 1;
            while (end < text.size() && text[end] != '\'') end += text[end] == '\\' ? 2 : 1;
            end = end < text.size() ? end + 1 : std::string::npos;
        } else {
            end = value;
            while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
        }
        if (end == std::string::npos) end = text.size();
        text.replace(value, end - value, kPasswordMask);
        from = value + std::strlen(kPasswordMask);
    }
}

// Error texts that quote a piece of the input; any other text is fixed.
bool quotesInput(const std::string& reason) {
    return reason.find('"') != std::string::npos;
}

}  // namespace

std::string MaskConnectionString(const std::string& connStr) {
    std::string masked = connStr;
    auto schemeEnd = connStr.find("://");
    std::size_t start = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    // The last '@' ends the user information even when an unescaped '/' or
    // '#' inside the password would end the authority for a URL parser, so
    // such a password is masked whole too.
    auto at = connStr.rfind('@');
    auto colon = connStr.find(':', start);
    if (at != std::string::npos && at >= start && colon != std::string::npos && colon < at) {
        masked = connStr.substr(0, colon + 1) + kPasswordMask + connStr.substr(at);
    }
    return maskPasswordParameters(std::move(masked));
}

util::Result<ParsedURL> parseURL(const std::string& rawURL) {
    auto url = parseWithoutContext(rawURL);
    if (url) return url;
    std::string reason = url.error().message();
    const std::string masked = MaskConnectionString(rawURL);
    if (masked != rawURL && quotesInput(reason)) {
        // The quoted piece may be part of a password that ended the
        // authority early ("pass#word" reads as host "user", port ":pass").
        // Judge the masked text instead: its error quotes nothing secret,
        // and when it parses, the password itself was the fault.
        auto maskedURL = parseWithoutContext(masked);
        if (!maskedURL) {
            reason = maskedURL.error().message();
        } else if (masked.find(std::string(":") + kPasswordMask + "@") != std::string::npos) {
            reason = "net/url: invalid userinfo";
        } else {
            reason = "invalid character in the password parameter";
        }
    }
    return util::fail("parse " + util::quote(masked) + ": " + reason);
}

util::Result<void> CheckConnectionStringCharacters(const std::string& connStr) {
    for (unsigned char c : connStr) {
        if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f) {
            return util::fail("connection string holds a quote, backslash or line break; refusing it");
        }
    }
    return util::ok();
}

util::Result<void> ValidatePostgresConnectionString(const std::string& connStr) {
    if (connStr.empty()) return util::fail("connection string cannot be empty");
    auto url = parseURL(connStr);
    if (!url) return util::wrapErr("invalid connection string format", url.error());
    if (url->scheme != "postgresql" && url->scheme != "postgres") {
        return util::fail("invalid scheme '" + url->scheme + "': must be 'postgresql://' or 'postgres://'");
    }
    if (url->hostname.empty()) return util::fail("connection string must include a host");
    if (url->path.empty() || url->path == "/") return util::fail("connection string must include a database name");
    return CheckConnectionStringCharacters(connStr);
}

}  // namespace db
