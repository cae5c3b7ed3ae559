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
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view needle);
std::string toLower(std::string_view s);

/// Double-quotes s the way Go's %q does: quote, backslash and control
/// characters become backslash escapes; printable non-ASCII UTF-8 stays as
/// it is and invalid bytes become \xNN.
std::string quote(std::string_view s);

/// printf-style formatting into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace util
