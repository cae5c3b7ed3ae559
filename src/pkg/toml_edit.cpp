#include "pkg/toml_edit.hpp"

#include <re2/re2.h>

#include "util/files.hpp"
#include "util/strings.hpp"

namespace pkg {
namespace {

constexpr const char* kConfigFile = "oakhollow.toml";

// Every byte is one character, so arbitrary file content and service names
// are compared byte for byte.
RE2::Options latin1Options() {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    opts.set_log_errors(false);
    return opts;
}

}  // namespace

util::Result<void> AppendServiceToOakhollowToml(const std::string& serviceName, const std::string& mainPath) {
    auto content = util::readFile(kConfigFile);
    if (!content) return util::fail(content.error());

    // The name may stand in any later [[services]] block, so the search runs
    // across lines and blocks.
    const RE2 present(R"re((?s)\[\[services\]\].*?name\s*=\s*")re" + RE2::QuoteMeta(serviceName) + "\"",
                      latin1Options());
    if (RE2::PartialMatch(*content, present)) return util::ok();

    std::string updated = *content;
    updated += "\n# Community: service " + serviceName + "\n[[services]]\nname = " + util::quote(serviceName) +
               "\nmain = " + util::quote(mainPath) + "\n";
    auto written = util::writeFileAtomic(kConfigFile, updated, 0644);
    if (!written) return util::wrapErr("failed to update oakhollow.toml", written.error());
    return util::ok();
}

std::string GetApiKeyFromToml() {
    auto content = util::readFile(kConfigFile);
    if (!content) return "";
    static const RE2 apiKey(R"re((?m)^\s*api_key\s*=\s*"([^"]+)")re", latin1Options());
    std::string key;
    if (!RE2::PartialMatch(*content, apiKey, &key)) return "";
    return key;
}

}  // namespace pkg
