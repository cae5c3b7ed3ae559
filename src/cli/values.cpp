/*
 * Parses flag values by the rules and error texts of Go's strconv.ParseInt in base 0 and
 * strconv.ParseBool. parseGoInt strips the sign and passes the digits to parseMagnitude, with a
 * bound set by the bit width. It then applies the limit for that sign. Underscore placement is
 * checked only after the digits parse, by underscoreOK over the whole text.
 */
#include "cli/values.hpp"

#include <limits>

#include "util/strings.hpp"

namespace cli {
namespace {

// Setting the 0x20 bit maps ASCII capitals to lower case; callers compare the result only against
// letter ranges.
char lower(char c) {
    return static_cast<char>(c | ('x' - 'X'));
}

// With fn "ParseInt" and what "invalid syntax" this gives the strconv-style message around the
// quoted input.
util::Error numError(const char* fn, std::string_view s, const char* what) {
    return util::Error("strconv." + std::string(fn) + ": parsing " + util::quote(s) + ": " + what);
}

// Underscores may only separate digits (a base prefix counts as a digit).
bool underscoreOK(std::string_view s) {
    // saw holds the class of the last character: '^' start, '0' digit or base prefix, '_'
    // underscore, '!' anything else. So "1__0" fails at the second underscore, "_1" at the first,
    // and "1_" at the end.
    char saw = '^';
    std::size_t i = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
        i = 2;
        saw = '0';
        hex = lower(s[1]) == 'x';
    }
    for (; i < s.size(); ++i) {
        if ((s[i] >= '0' && s[i] <= '9') || (hex && lower(s[i]) >= 'a' && lower(s[i]) <= 'f')) {
            saw = '0';
            continue;
        }
        if (s[i] == '_') {
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    return saw != '_';
}

enum class Outcome { Ok, Syntax, Range };

// The magnitude of an unsigned number in base 0 notation, bounded by maxVal.
Outcome parseMagnitude(std::string_view s, std::uint64_t maxVal, std::uint64_t& n) {
    n = 0;
    if (s.empty()) return Outcome::Syntax;
    const std::string_view whole = s;
    unsigned base = 10;
    // A leading 0 picks the base. 0b, 0o and 0x need at least one more character; otherwise the 0
    // means octal, so "017" is 15, "09" fails as invalid syntax and "0" alone is 0.
    if (s[0] == '0') {
        if (s.size() >= 3 && lower(s[1]) == 'b') {
            base = 2;
            s.remove_prefix(2);
        } else if (s.size() >= 3 && lower(s[1]) == 'o') {
            base = 8;
            s.remove_prefix(2);
        } else if (s.size() >= 3 && lower(s[1]) == 'x') {
            base = 16;
            s.remove_prefix(2);
        } else {
            base = 8;
            s.remove_prefix(1);
        }
    }
    // An n at or above cutoff would overflow 64 bits when multiplied by base.
    const std::uint64_t cutoff = std::numeric_limits<std::uint64_t>::max() / base + 1;
    bool underscores = false;
    for (char c : s) {
        unsigned d = 0;
        if (c == '_') {
            underscores = true;
            continue;
        }
        if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (lower(c) >= 'a' && lower(c) <= 'z') {
            d = static_cast<unsigned>(lower(c) - 'a') + 10;
        } else {
            return Outcome::Syntax;
        }
        // Underscores were skipped above and are validated only after the loop, so "1_000" reads
        // as 1000.
        if (d >= base) return Outcome::Syntax;
        // Out of range stops the scan at once, before any later bad digit.
        if (n >= cutoff) return Outcome::Range;
        n *= base;
        const std::uint64_t n1 = n + d;
        // n1 < n catches wraparound when adding the digit; n1 > maxVal catches values wider than
        // the bit width.
        if (n1 < n || n1 > maxVal) return Outcome::Range;
        n = n1;
    }
    if (underscores && !underscoreOK(whole)) return Outcome::Syntax;
    return Outcome::Ok;
}

}  // namespace

util::Result<std::int64_t> parseGoInt(std::string_view s, int bitSize) {
    const std::string_view original = s;
    if (s.empty()) return util::fail(numError("ParseInt", original, "invalid syntax"));
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // limit is 2^(bitSize-1): a positive value must be below it and a negative one at most equal
    // to it. For bitSize 8, "127" and "-128" pass, "128" fails here and "256" already fails in
    // parseMagnitude.
    const std::uint64_t limit = std::uint64_t{1} << (bitSize - 1);
    const std::uint64_t maxMagnitude =
        bitSize >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bitSize) - 1;
    std::uint64_t n = 0;
    Outcome outcome = parseMagnitude(s, maxMagnitude, n);
    if (outcome == Outcome::Syntax) return util::fail(numError("ParseInt", original, "invalid syntax"));
    if (outcome == Outcome::Range || (!negative && n >= limit) || (negative && n > limit)) {
        return util::fail(numError("ParseInt", original, "value out of range"));
    }
    // Negating in unsigned arithmetic keeps the most negative value exact.
    return negative ? static_cast<std::int64_t>(~n + 1) : static_cast<std::int64_t>(n);
}

// Only these twelve spellings are accepted, matched case-sensitively; "yes", "TrUe" and the empty
// string fail.
util::Result<bool> parseGoBool(std::string_view s) {
    for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
        if (s == yes) return true;
    }
    for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
        if (s == no) return false;
    }
    return util::fail(numError("ParseBool", s, "invalid syntax"));
}

}  // namespace cli
