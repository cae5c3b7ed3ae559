#include "util/output.hpp"

#include <cstdio>

#include "util/strings.hpp"

namespace util {
namespace {

bool g_failed = false;

void put(std::FILE* stream, std::string_view text) {
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stream) != text.size()) g_failed = true;
    if (std::fflush(stream) != 0) g_failed = true;
    // A stream in error stays in error; clear it so later lines are tried
    // again (a terminal may come back, a disk may get space).
    std::clearerr(stream);
}

void putEscaped(std::FILE* stream, std::string_view text) {
    put(stream, printable(text, LineBreaks::Keep));
}

}  // namespace

void say(std::string_view text) {
    putEscaped(stdout, text);
}

void warn(std::string_view text) {
    putEscaped(stdout, "\u26a0\ufe0f  " + std::string(text) + "\n");
}

void sayErr(std::string_view text) {
    putEscaped(stderr, text);
}

void relay(std::string_view text) {
    put(stdout, text);
}

void relayErr(std::string_view text) {
    put(stderr, text);
}

bool outputFailed() {
    return g_failed;
}

}  // namespace util
