/*
 * Compiles each pattern text once and returns the cached RE2 for every later request.
 */
#include "project/toml_pattern.hpp"

#include <memory>
#include <mutex>
#include <unordered_map>

namespace project {

const RE2& cachedPattern(const std::string& pattern) {
    static std::mutex mu;
    static std::unordered_map<std::string, std::unique_ptr<RE2>> cache;
    std::lock_guard<std::mutex> lock(mu);
    auto it = cache.find(pattern);
    if (it == cache.end()) {
        RE2::Options opts;
        opts.set_encoding(RE2::Options::EncodingLatin1);
        opts.set_log_errors(false);
        it = cache.emplace(pattern, std::make_unique<RE2>(pattern, opts)).first;
    }
    // The unique_ptr keeps the RE2 at a fixed heap address through rehashing, so the returned
    // reference stays valid.
    return *it->second;
}

}  // namespace project
