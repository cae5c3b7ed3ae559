#pragma once
// Small text helpers shared by every subsystem.

#include <string>
#include <string_view>
#include <vector>

namespace util {

/// Removes leading and trailing ASCII white space.
std::string trim(std::string_view s);
/// Splits s at every occurrence of sep (empty pieces kept).
std::vector<std::string> split(std::string_view s, std::string_view sep);
/// Joins parts with sep between them.
std::string join(const std::vector<std::string>& parts, std::string_view sep);
/// piece written n times (box borders, rules).
std::string repeat(std::string_view piece, std::size_t n);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view needle);
std::string toLower(std::string_view s);

/// Decodes the UTF-8 sequence that starts at s[i] into cp and returns its
/// length in bytes, or 0 when the bytes there are not valid UTF-8 (cut
/// short, overlong, a surrogate or beyond U+10FFFF).
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp);

/// The OS reason for errno value err, lower-cased the way Go prints it
/// ("no such file or directory").
std::string osReason(int err);

/// Double-quotes s the way Go's %q does: quote, backslash and control
/// characters become backslash escapes; printable non-ASCII UTF-8 stays as
/// it is and invalid bytes become \xNN.
std::string quote(std::string_view s);

/// Percent-encodes every byte but the unreserved characters of RFC 3986
/// (letters, digits, "-", ".", "_", "~"), with upper-case hex digits, so the
/// text can stand in any part of a URL without changing its structure.
std::string percentEncode(std::string_view s);

/// Decodes %XX escapes (either case); a "%" not followed by two hex digits
/// stays as it is. Lenient on purpose: for values that were checked already.
std::string percentDecode(std::string_view s);

/// How printable treats line breaks.
enum class LineBreaks {
    Escape,  ///< "\n" like any other control character: one line of text
    Keep,    ///< kept, for multi-line text (a model's explanation)
};

/// s as it may be shown on a terminal when it came from outside (a server,
/// a model, a file name): control characters (C0, DEL, C1) and invalid
/// UTF-8 bytes become visible escapes ("\x1b", "\n", "\xff"), so no
/// escape sequence reaches the terminal and no line is added or hidden.
/// Printable UTF-8 stays as it is. Tabs are kept with LineBreaks::Keep.
std::string printable(std::string_view s, LineBreaks lines = LineBreaks::Escape);

/// True when s holds a control character or invalid UTF-8 (what printable
/// would change).
bool hasControlCharacters(std::string_view s);

/// printf-style formatting into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

/// The end of a tool's output: its last maxLines lines (trailing line breaks
/// dropped), cut to the last maxBytes bytes.
std::string lastLines(const std::string& text, std::size_t maxLines, std::size_t maxBytes);

}  // namespace util
