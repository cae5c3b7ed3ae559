/*
 * Text helpers: ASCII trimming and splitting, UTF-8 decoding, Go-style quoting, percent encoding,
 * terminal-safe escaping, printf formatting and output tails. quote and printable walk input
 * alike: ASCII bytes are judged one at a time, other bytes go through decodeUtf8, and a rejected
 * byte becomes \xNN before moving on one byte. hasControlCharacters is defined by printable.
 */
#include "util/strings.hpp"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace util {

namespace {
// ASCII white space only, with no locale involved, so trim never strips non-ASCII bytes.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Unicode characters Go treats as non-printable beyond the C0/C1 controls:
// format characters and separators other than the ASCII space.
bool isPrintableNonAscii(char32_t cp) {
    if (cp >= 0x80 && cp < 0xA0) return false;  // C1 controls
    if (cp == 0xAD) return false;               // soft hyphen
    if (cp == 0x2028 || cp == 0x2029) return false;
    if (cp >= 0x200B && cp <= 0x200F) return false;
    if (cp >= 0x202A && cp <= 0x202E) return false;
    if (cp >= 0x2060 && cp <= 0x206F) return false;
    if (cp == 0xFEFF) return false;
    if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
    if (cp == 0xFFFE || cp == 0xFFFF) return false;
    if (cp == 0x00A0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F || cp == 0x205F ||
        cp == 0x3000) {
        return false;  // non-ASCII spaces are escaped by %q
    }
    if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
    return true;
}
}  // namespace

std::string trim(std::string_view s) {
    // Two indices close in from both ends; an all-space input leaves them equal and gives an empty
    // string.
    std::size_t b = 0, e = s.size();
    while (b < e && isSpace(s[b])) ++b;
    while (e > b && isSpace(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
    std::vector<std::string> out;
    // An empty separator would match everywhere, so the whole input comes back as one piece.
    if (sep.empty()) {
        out.emplace_back(s);
        return out;
    }
    std::size_t start = 0;
    while (true) {
        auto pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            out.emplace_back(s.substr(start));
            return out;
        }
        out.emplace_back(s.substr(start, pos - start));
        // Searching resumes after the match, so matches never overlap: "aaa" split at "aa" gives
        // {"", "a"}; a trailing separator leaves a final empty piece.
        start = pos + sep.size();
    }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // The separator goes only between parts; an empty vector gives an empty string.
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

bool startsWith(std::string_view s, std::string_view prefix) {
    // substr clamps to the shorter length, so a prefix longer than s compares unequal instead of
    // throwing.
    return s.substr(0, prefix.size()) == prefix;
}
bool endsWith(std::string_view s, std::string_view suffix) {
    // The size test comes first because substr with a position past the end would throw
    // out_of_range.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool contains(std::string_view s, std::string_view needle) {
    return s.find(needle) != std::string_view::npos;
}

std::string toLower(std::string_view s) {
    std::string out(s);
    // Byte by byte; the unsigned char cast keeps bytes at or above 0x80 in the range tolower
    // accepts.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
    if (i >= s.size()) return 0;
    auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    // The lead byte's high bits give the length and its low bits start cp: C3 A9 gives len 2, cp
    // 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        return 0;
    }
    // On a 0 return cp may already hold a partial value, so callers must look at the length first.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Reject overlong forms, surrogates and out-of-range values.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return len;
}

std::string osReason(int err) {
    std::string r = std::strerror(err);
    if (!r.empty()) r[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(r[0])));
    return r;
}

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percentEncode(std::string_view s) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += ch;
        } else {
            out += '%';
            // High nibble then low: a space (0x20) becomes "%20"; each byte of a multi-byte
            // character is encoded on its own.
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string percentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // i + 2 < size guarantees both digits exist; a "%2" at the end stays literal.
        if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
            out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
            // Skipping the two digits means a "%" decoded from "%25" is never decoded again, and
            // "%00" yields a NUL byte.
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string quote(std::string_view s) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\a': out += "\\a"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\v': out += "\\v"; break;
                default:
                    if (c < 0x20 || c == 0x7F) {
                        out += "\\x";
                        out += hex[c >> 4];
                        out += hex[c & 0xF];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        char32_t cp = 0;
        std::size_t len = decodeUtf8(s, i, cp);
        // An invalid byte is escaped alone and the walk resynchronises at the next byte.
        if (len == 0) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
            ++i;
            continue;
        }
        if (isPrintableNonAscii(cp)) {
            out.append(s.substr(i, len));
        } else if (cp < 0x10000) {
            out += format("\\u%04x", static_cast<unsigned>(cp));
        } else {
            out += format("\\U%08x", static_cast<unsigned>(cp));
        }
        i += len;
    }
    out += '"';
    return out;
}

std::string format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    va_copy(copy, ap);
    // A first pass with a null buffer measures the length; the copy is needed because a used
    // va_list cannot be reused.
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out;
    // A negative or zero n leaves out empty; the extra byte holds the NUL vsnprintf writes, then
    // is trimmed.
    if (n > 0) {
        out.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, ap);
        out.resize(static_cast<std::size_t>(n));
    }
    va_end(ap);
    return out;
}

namespace {
void escapeByte(std::string& out, unsigned char c) {
    switch (c) {
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        default: break;
    }
    static const char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
}
}  // namespace

// Unlike quote, quotes and backslashes pass unchanged and nothing is wrapped in quotes.
std::string printable(std::string_view s, LineBreaks lines) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            // Keep spares only \n and \t; a carriage return is still shown as \r.
            const bool keep = lines == LineBreaks::Keep && (c == '\n' || c == '\t');
            if ((c < 0x20 || c == 0x7f) && !keep) {
                escapeByte(out, c);
            } else {
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        char32_t cp = 0;
        const std::size_t n = decodeUtf8(s, i, cp);
        if (n == 0) {
            escapeByte(out, c);
            ++i;
            continue;
        }
        // C1 controls are valid two-byte UTF-8, so they pass decodeUtf8 and must be caught by code
        // point here.
        if (cp >= 0x80 && cp <= 0x9f) {
            out += format("\\u%04x", static_cast<unsigned>(cp));
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    return out;
}

bool hasControlCharacters(std::string_view s) {
    // Since printable leaves backslashes alone, a text holding a literal \x1b compares equal and
    // gives false.
    return printable(s) != s;
}

std::string lastLines(const std::string& text, std::size_t maxLines, std::size_t maxBytes) {
    std::size_t end = text.size();
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
    std::size_t start = end;
    // Each step moves start back to the previous line break; e.g. "a\nb\nc\n" with maxLines 2
    // gives end 5, then start 3, then 1.
    for (std::size_t lines = 0; lines < maxLines && start > 0; ++lines) {
        const std::size_t nl = text.rfind('\n', start - 1);
        if (nl == std::string::npos) {
            start = 0;
            break;
        }
        start = nl;
    }
    // start sits on a break found by rfind; stepping past it yields "b\nc" in that example.
    if (start < end && text[start] == '\n') ++start;
    if (end - start > maxBytes) start = end - maxBytes;
    return text.substr(start, end - start);
}

}  // namespace util
