#include "project/config_edit.hpp"

#include "project/toml_pattern.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace project {
namespace {

constexpr const char* kConfigFile = "oakhollow.toml";

}  // namespace

util::Result<void> AppendServiceToOakhollowToml(const std::string& serviceName, const std::string& mainPath) {
    auto content = util::readFile(kConfigFile);
    if (!content) return util::fail(content.error());

    // The name may stand in any later [[services]] block, so the search runs
    // across lines and blocks.
    const RE2& present =
        cachedPattern(R"re((?s)\[\[services\]\].*?name\s*=\s*")re" + RE2::QuoteMeta(serviceName) + "\"");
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
    const RE2& apiKey = cachedPattern(R"re((?m)^\s*api_key\s*=\s*"([^"]+)")re");
    std::string key;
    if (!RE2::PartialMatch(*content, apiKey, &key)) return "";
    return key;
}

}  // namespace project
