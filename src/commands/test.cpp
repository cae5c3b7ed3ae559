// oakhollow test: regenerate the wrangler configurations, bundle what runs
// as built (the services, which the test pool takes as auxiliary workers)
// and run the project's Vitest suite in the Workers test pool, through a
// generated configuration that adds every worker of the project to the
// user's own, with the local Postgres connections `dev` gives the workers
// and the user's own vitest arguments passed through.

#include <algorithm>

#include <nlohmann/json.hpp>

#include "commands/commands.hpp"
#include "commands/project.hpp"
#include "db/connection_string.hpp"
#include "project/config.hpp"
#include "util/files.hpp"
#include "util/process.hpp"
#include "util/strings.hpp"
#include "wrangler/bundle.hpp"
#include "wrangler/toolchain.hpp"
#include "wrangler/wrangler_toml.hpp"

namespace commands {

namespace {

// The generated Vitest configuration, under the project's .oakhollow/.
constexpr const char* kTestConfig = ".oakhollow/vitest.config.mjs";

// The user's own Vitest configuration, in the order Vitest looks for it.
constexpr const char* kUserConfigs[] = {
    "vitest.config.ts",  "vitest.config.mts", "vitest.config.cts", "vitest.config.js", "vitest.config.mjs",
    "vitest.config.cjs", "vite.config.ts",    "vite.config.mts",   "vite.config.js",   "vite.config.mjs"};

// Runs a toolchain step with the CLI's output streams and nothing on
// standard input; a failed start or a non-zero exit is an error.
util::Result<void> runStep(util::Invocation invocation) {
    invocation.in = util::Stream::Null;
    return util::runToSuccess(invocation);
}

std::string jsValue(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The folder of a source file, as a coverage glob ("src/index.ts": "src/**");
// a file in the project root counts alone.
std::string sourceGlob(const std::string& file) {
    std::string dir = util::dirName(file);
    while (util::startsWith(dir, "./")) dir = dir.substr(2);
    return dir.empty() || dir == "." ? file : dir + "/**";
}

// The body of the generated configuration; the values it needs come first.
constexpr const char* kTestConfigBody = R"JS(
const wranglerModule = await import("wrangler");
const wrangler = wranglerModule.default ?? wranglerModule;

// Each service runs as deploy ships it: its bundle, with the bindings of
// its generated configuration. A queue the main worker consumes is not
// consumed again by a service (the runtime allows one consumer).
function auxiliaries(known) {
  const mainConsumes = new Set();
  try {
    const main = wrangler.unstable_getMiniflareWorkerOptions(path.join(root, "wrangler.toml")).workerOptions;
    for (const q of Object.keys(main.queueConsumers ?? {})) mainConsumes.add(q);
    for (const q of [].concat(main.queueConsumers ?? [])) if (typeof q === "string") mainConsumes.add(q);
  } catch {}
  const list = [];
  for (const service of services) {
    const { workerOptions } = wrangler.unstable_getMiniflareWorkerOptions(service.config);
    const { modulesRules, rootPath, ...rest } = workerOptions;
    rest.name = wrangler.unstable_readConfig({ config: service.config }).name;
    if (known.has(rest.name)) continue;
    if (rest.queueConsumers && !Array.isArray(rest.queueConsumers)) {
      rest.queueConsumers = Object.fromEntries(Object.entries(rest.queueConsumers).filter(([q]) => !mainConsumes.has(q)));
    }
    list.push({ ...rest, modules: true, scriptPath: service.script });
  }
  return list;
}

function withWorkers(options = {}) {
  const own = options.miniflare?.workers ?? [];
  const known = new Set(own.map((w) => w.name));
  return {
    ...options,
    // The tests import the sources; the worker under test is those sources
    // too. The pool reads a relative main from this file's folder: it is
    // the project's.
    main: options.main ? path.resolve(root, options.main) : mainEntry,
    wrangler: options.wrangler ?? { configPath: "./wrangler.toml" },
    miniflare: {
      // Relative paths of the user's configuration stay relative to the project.
      rootPath: root,
      ...options.miniflare,
      workers: [...own, ...auxiliaries(known)],
    },
  };
}

// The Workers pool can instrument with istanbul only: it is the provider
// unless the project names one. A project's own exclusions replace
// Vitest's (test helpers, benchmarks, declarations) as they would without
// this file; what is installed or generated is never counted.
function withCoverage(coverage = {}) {
  return {
    ...coverage,
    provider: coverage.provider ?? "istanbul",
    include: coverage.include ?? sources,
    exclude: [
      ...(coverage.exclude ?? coverageConfigDefaults.exclude),
      "**/*.test.*", "**/*.spec.*", "**/node_modules/**", ".oakhollow/**", "dist/**", ".wrangler/**",
    ],
  };
}

export default async (env) => {
  const base = (typeof project === "function" ? await project(env) : await project) ?? {};
  const test = base.test ?? {};
  const pool = test.poolOptions?.workers;
  const workers = typeof pool === "function" ? async (context) => withWorkers(await pool(context)) : withWorkers(pool);
  return {
    ...base,
    root,
    test: { ...test, poolOptions: { ...test.poolOptions, workers }, coverage: withCoverage(test.coverage) },
  };
};
)JS";

// The generated configuration: the user's own (or the Workers pool's
// defaults when there is none) with every service of the project added to
// the pool as a worker, the main worker's own sources as its entry and
// coverage limited to the project's sources.
std::string renderTestConfig(const project::OakhollowConfig& cfg, const std::string& root) {
    std::string user;
    for (const char* name : kUserConfigs) {
        if (util::pathExists(name)) {
            user = name;
            break;
        }
    }
    const std::string entry =
        wrangler::routesThroughMain(cfg) ? std::string(wrangler::kRouterEntry) : wrangler::mainEntry(cfg);
    nlohmann::json services = nlohmann::json::array();
    nlohmann::json sources = nlohmann::json::array({sourceGlob(wrangler::mainEntry(cfg)), "shared/**"});
    for (const project::Service& svc : cfg.Services) {
        services.push_back({{"config", util::joinPath(root, ".oakhollow/wrangler-" + svc.Name + ".toml")},
                            {"script", util::joinPath(root, wrangler::serviceBundlePath(svc))}});
        const std::string glob = sourceGlob(svc.Main);
        if (std::find(sources.begin(), sources.end(), glob) == sources.end()) sources.push_back(glob);
    }
    std::string out = "// Generated by oakhollow test from oakhollow.toml. Edits here are overwritten.\n";
    out += "import path from \"node:path\";\n";
    out += "import { coverageConfigDefaults } from \"vitest/config\";\n";
    if (user.empty()) {
        out += "import { defineWorkersConfig } from \"@cloudflare/vitest-pool-workers/config\";\n";
        out += "const project = defineWorkersConfig({});\n";
    } else {
        out += "import project from " + jsValue("../" + user) + ";\n";
    }
    out += "const root = " + jsValue(root) + ";\n";
    out += "const mainEntry = " + jsValue(util::joinPath(root, entry)) + ";\n";
    out += "const services = " + jsValue(services) + ";\n";
    out += "const sources = " + jsValue(sources) + ";\n";
    out += kTestConfigBody;
    return out;
}

// True when the user picks a Vitest configuration of their own.
bool choosesConfig(const std::vector<std::string>& vitestArgs) {
    for (const std::string& arg : vitestArgs) {
        if (arg == "-c" || arg == "--config" || util::startsWith(arg, "--config=")) return true;
    }
    return false;
}

util::Result<void> runTests(bool coverage, const std::vector<std::string>& vitestArgs) {
    if (projectConfigMissing()) {
        return util::fail(kNoProjectConfig);
    }
    auto cfg = project::ParseOakhollowToml("oakhollow.toml");
    if (!cfg) {
        return util::wrapErr("failed to parse oakhollow.toml", cfg.error());
    }
    // The tests run the workers locally as `dev` does: a Postgres binding
    // needs its local connection string, checked the same way.
    auto postgres = db::resolveConnectionStrings(cfg->PostgresDatabases, ".");
    if (!postgres) return util::fail(postgres.error());
    if (auto written = wrangler::GenerateWranglerToml(*cfg, "wrangler.toml"); !written) {
        return util::wrapErr("failed to generate wrangler config", written.error());
    }
    if (!cfg->Services.empty()) {
        if (auto made = util::mkdirAll(".oakhollow", 0755); !made) {
            return util::wrapErr("failed to create .oakhollow directory", made.error());
        }
    }
    for (const auto& service : cfg->Services) {
        const std::string path = ".oakhollow/wrangler-" + service.Name + ".toml";
        if (auto ok = wrangler::GenerateWranglerTomlForService(*cfg, service, path); !ok) {
            return util::wrapErr("failed to generate wrangler config for " + service.Name, ok.error());
        }
    }

    // The main bundle is what deploy ships (and what a service bound to
    // the main worker would reach); the services run as bundled.
    util::Invocation build;
    build.argv = wrangler::mainBundleArgs(*cfg);
    if (auto built = runStep(build); !built) {
        return util::wrapErr("build failed (required for tests)", built.error());
    }
    for (const auto& service : cfg->Services) {
        util::Invocation serviceBuild;
        serviceBuild.argv = wrangler::serviceBundleArgs(*cfg, service);
        if (auto built = runStep(serviceBuild); !built) {
            return util::wrapErr("build of service '" + service.Name + "' failed (required for tests)", built.error());
        }
    }

    auto cwd = util::absPath(".");
    if (!cwd) {
        return util::wrapErr("tests failed", cwd.error());
    }
    util::Invocation tests;
    tests.argv = {"npx", "vitest", "run"};
    if (!choosesConfig(vitestArgs)) {
        if (auto made = util::mkdirAll(".oakhollow", 0755); !made) {
            return util::wrapErr("failed to create .oakhollow directory", made.error());
        }
        if (auto written = util::writeGeneratedFile(kTestConfig, renderTestConfig(*cfg, *cwd), 0644); !written) {
            return util::wrapErr("failed to write " + std::string(kTestConfig), written.error());
        }
        tests.argv.insert(tests.argv.end(), {"--config", kTestConfig});
    }
    if (coverage) {
        tests.argv.push_back("--coverage");
    }
    tests.argv.insert(tests.argv.end(), vitestArgs.begin(), vitestArgs.end());
    tests.dir = *cwd;
    tests.extraEnv = {"NPX_UPDATE_NOTIFIER=false"};
    for (const auto& [name, value] : wrangler::hyperdriveEnvVars(*postgres)) {
        tests.extraEnv.push_back(name + "=" + value);
    }
    if (auto passed = runStep(tests); !passed) {
        return util::wrapErr("tests failed", passed.error());
    }
    return util::ok();
}

}  // namespace

std::unique_ptr<cli::Command> NewTestCommand() {
    auto cmd = cli::makeCommand("test", "Run tests with Vitest",
                                "Run tests using Vitest with Workers runtime support.\n"
                                "Generates wrangler.toml and builds the project before running tests.\n"
                                "Uses @cloudflare/vitest-pool-workers for D1/KV/bindings in tests.\n"
                                "\n"
                                "Example:\n"
                                "  oakhollow test\n"
                                "  oakhollow test --coverage\n"
                                "  oakhollow test src/index.test.ts   # arguments go to vitest\n"
                                "  oakhollow test -- -t greeting      # vitest's own flags after --");
    cmd->args = cli::ArgRule::any();
    cmd->flags = {{"coverage", 0, cli::FlagType::Bool, "false", "Generate coverage report"}};
    cmd->run = [](cli::Context& ctx) { return runTests(ctx.getBool("coverage"), ctx.args); };
    return cmd;
}

}  // namespace commands
