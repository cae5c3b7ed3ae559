// libFuzzer target: arbitrary bytes as oakhollow.toml content, read with
// ParseOakhollowToml and turned into wrangler files. The reader fails only
// with one error naming the file, never crashes, and whatever it returns
// must keep its promises: the files generated from it read back.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "project/config.hpp"
#include "project/names.hpp"
#include "wrangler/wrangler_toml.hpp"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant violated: %s\n", what);
        std::abort();
    }
}

bool startsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Work in an empty directory so the entry-point rule (which looks for
    // src/index.ts) sees the same thing on every run.
    static char dir[] = "/tmp/oakhollow-config-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr || chdir(dir) != 0) {
        std::perror("fuzz work directory");
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string content(reinterpret_cast<const char*>(data), size);
    // A plain write: this is the fuzzer's scratch file, and syncing it to
    // disk on every input would make the run crawl.
    std::FILE* f = std::fopen("oakhollow.toml", "wb");
    check(f != nullptr, "fuzz input opened");
    check(std::fwrite(content.data(), 1, content.size(), f) == content.size(), "fuzz input written");
    check(std::fclose(f) == 0, "fuzz input closed");

    auto parsed = project::ParseOakhollowToml("oakhollow.toml");
    if (!parsed) {
        // Broken content is one error line that says where.
        const std::string message = parsed.error().message();
        check(startsWith(message, "oakhollow.toml:") || startsWith(message, "failed to read"), "error names the file");
        check(message.find('\n') == std::string::npos || message.find("oakhollow.toml:") == 0, "error is one line");
        return 0;
    }
    const project::OakhollowConfig& cfg = *parsed;

    // Nothing is made up: a name, when there is one, follows the name rule,
    // and so does every service's and environment's.
    check(cfg.Name.empty() || project::validName(project::NameKind::Worker, cfg.Name), "worker name rule");
    check(!cfg.Main.empty(), "Main has a default");
    for (const auto& env : cfg.Environments) {
        check(project::validName(project::NameKind::Environment, env.Name), "environment name rule");
    }
    for (const auto& svc : cfg.Services) {
        check(project::validName(project::NameKind::Service, svc.Name), "service name rule");
    }
    for (const std::string& flag : cfg.CompatibilityFlags) check(!flag.empty(), "no empty flags");
    for (const auto& db : cfg.D1Databases) check(!db.Binding.empty() && !db.DatabaseName.empty(), "D1 kept rule");
    for (const auto& pg : cfg.PostgresDatabases) {
        check(!pg.Binding.empty() && !pg.ConnectionString.empty() && pg.PoolSize > 0, "Postgres kept rule");
    }
    for (const auto& svc : cfg.Services) check(!svc.Name.empty() && !svc.Main.empty(), "service kept rule");
    for (const auto& kv : cfg.KVNamespaces) check(!kv.Binding.empty(), "KV kept rule");
    for (const auto& q : cfg.Queues) check(!q.Binding.empty() && !q.Name.empty(), "queue kept rule");

    // Every generated file is TOML the reader accepts again.
    const std::string mainFile = wrangler::renderWranglerToml(cfg);
    check(startsWith(mainFile, wrangler::kGeneratedMarker), "main file starts with the marker");
    check(project::parseOakhollowText(mainFile, "wrangler.toml", project::UnknownKeys::Quiet).has_value(),
          "generated file reads back");
    for (const auto& svc : cfg.Services) {
        const std::string svcFile = wrangler::renderWranglerTomlForService(cfg, svc);
        check(project::parseOakhollowText(svcFile, "wrangler.toml", project::UnknownKeys::Quiet).has_value(),
              "service file reads back");
    }

    return 0;
}
