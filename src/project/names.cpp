/*
 * Implements the name rule with one character scan per kind. Bindings get an identifier check with
 * no length limit. The other kinds share a length cap and a scan that differs only in whether
 * upper-case letters pass, and checkName turns a failed check into the kind's message.
 */
#include "project/names.hpp"

#include <cctype>

#include "util/strings.hpp"

namespace project {
namespace {

constexpr size_t kMaxWorkerName = 63;

bool lowerOrDigit(unsigned char c) {
    return std::islower(c) != 0 || std::isdigit(c) != 0;
}

}  // namespace

bool validName(NameKind kind, std::string_view name) {
    // An empty name fails for every kind.
    if (name.empty()) return false;
    if (kind == NameKind::Binding) {
        for (size_t i = 0; i < name.size(); ++i) {
            const auto c = static_cast<unsigned char>(name[i]);
            const bool ok = std::isalpha(c) != 0 || c == '_' || c == '$' || (i > 0 && std::isdigit(c) != 0);
            if (!ok) return false;
        }
        return true;
    }
    if (name.size() > kMaxWorkerName) return false;
    const bool anyCase = kind == NameKind::Environment;
    for (size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        const bool letter = anyCase ? std::isalnum(c) != 0 : lowerOrDigit(c);
        // '-' and '_' pass anywhere but first: "api-" is accepted and "-api" or "_api" refused;
        // for workers and services "Api" is refused too.
        if (!letter && (i == 0 || (c != '-' && c != '_'))) return false;
    }
    return true;
}

util::Result<void> checkName(NameKind kind, std::string_view name, const std::string& where) {
    if (validName(kind, name)) return util::ok();
    const std::string quoted = util::quote(std::string(name));
    switch (kind) {
        case NameKind::Binding:
            return util::fail(where + ": binding name " + quoted +
                              " must be a JavaScript identifier (letters, digits, _ and $, not starting with a digit)");
        case NameKind::Environment:
            return util::fail(where + ": environment name " + quoted +
                              " may hold only letters, digits, - and _, start with a letter or digit, and be at most "
                              "63 characters");
        case NameKind::Service:
        // Service and worker share one message, differing only in the word naming the kind.
        case NameKind::Worker: break;
    }
    return util::fail(where + ": " + (kind == NameKind::Service ? "service" : "worker") + " name " + quoted +
                      " may hold only lower-case letters, digits, - and _, start with a letter or digit, and be at "
                      "most 63 characters");
}

}  // namespace project
