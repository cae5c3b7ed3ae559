// The Env interfaces: every binding kind of a wrangler configuration typed
// as `wrangler types` (4.173) types it, environments, secrets, and one Env
// per worker.
#include "db/env_types.hpp"

#include <gtest/gtest.h>

namespace {

using db::EnvMember;

std::string describe(const std::vector<EnvMember>& members) {
    std::string out;
    for (const auto& m : members) out += m.name + (m.optional ? "?: " : ": ") + m.type + ";\n";
    return out;
}

// The members wrangler 4.173 wrote for this configuration
// (`wrangler types OUT.d.ts -c wrangler.toml`), in its order but for the
// vars, which come in name order.
TEST(EnvMembersOfWranglerToml, EveryBindingKindAsWranglerTypesIt) {
    const std::string toml = R"(name = "shop"
main = "dist/worker.js"
[[d1_databases]]
binding = "DB"
database_name = "shop-db"
database_id = "x"
[[kv_namespaces]]
binding = "CACHE"
id = "k"
[[r2_buckets]]
binding = "BUCKET"
bucket_name = "bucket-one"
[[queues.producers]]
binding = "QUEUE"
queue = "q"
[[hyperdrive]]
binding = "PG"
id = "local-PG"
[[hyperdrive]]
binding = "PG2"
id = "local-PG2"
[[durable_objects.bindings]]
name = "COUNTER"
class_name = "Counter"
[[durable_objects.bindings]]
name = "REMOTE_DO"
class_name = "Room"
script_name = "other"
[[services]]
binding = "AUTH"
service = "shop-auth"
[[services]]
binding = "RPC"
service = "shop-rpc"
entrypoint = "Api"
[ai]
binding = "AI"
[[analytics_engine_datasets]]
binding = "EVENTS"
dataset = "ev"
[[vectorize]]
binding = "VEC"
index_name = "idx"
[browser]
binding = "BROWSER"
[[send_email]]
name = "MAIL"
[assets]
directory = "public"
binding = "ASSETS"
[[workflows]]
binding = "FLOW"
name = "flow"
class_name = "MyFlow"
[version_metadata]
binding = "VERSION"
[[dispatch_namespaces]]
binding = "DISPATCH"
namespace = "ns"
[[mtls_certificates]]
binding = "CERT"
certificate_id = "c"
[images]
binding = "IMAGES"
[[secrets_store_secrets]]
binding = "SS"
store_id = "s"
secret_name = "n"
[[ratelimits]]
name = "LIMITER"
namespace_id = "1001"
simple = { limit = 100, period = 60 }
[[worker_loaders]]
binding = "LOADER"
[[pipelines]]
binding = "PIPE"
pipeline = "p"
[[unsafe.bindings]]
name = "U"
type = "x"
[vars]
API_URL = "https://x"
LIMIT = 5
RATIO = 1.5
DEBUG = true
OBJ = { a = 1, b = "x", c = [1, 2] }
ARR = [1, "a"]
EMPTY = ""
)";
    auto members = db::envMembersOfWranglerToml(toml, "");
    ASSERT_TRUE(members) << members.error().message();
    EXPECT_EQ(describe(*members),
              "CACHE: KVNamespace;\n"
              "BUCKET: R2Bucket;\n"
              "DB: D1Database;\n"
              "VEC: VectorizeIndex;\n"
              "PG: Hyperdrive;\n"
              "PG2: Hyperdrive;\n"
              "MAIL: SendEmail;\n"
              "EVENTS: AnalyticsEngineDataset;\n"
              "DISPATCH: DispatchNamespace;\n"
              "CERT: Fetcher;\n"
              "QUEUE: Queue;\n"
              "SS: SecretsStoreSecret;\n"
              "LIMITER: RateLimit;\n"
              "LOADER: WorkerLoader;\n"
              "BROWSER: BrowserRun;\n"
              "AI: Ai;\n"
              "IMAGES: ImagesBinding;\n"
              "VERSION: WorkerVersionMetadata;\n"
              "PIPE: import(\"cloudflare:pipelines\").Pipeline<import(\"cloudflare:pipelines\").PipelineRecord>;\n"
              "ASSETS: Fetcher;\n"
              "API_URL: \"https://x\";\n"
              "ARR: [1,\"a\"];\n"
              "DEBUG: true;\n"
              "EMPTY: \"\";\n"
              "LIMIT: 5;\n"
              "OBJ: {\"a\":1,\"b\":\"x\",\"c\":[1,2]};\n"
              "RATIO: 1.5;\n"
              "U: any;\n"
              "COUNTER: DurableObjectNamespace /* Counter */;\n"
              "REMOTE_DO: DurableObjectNamespace /* Room from other */;\n"
              "AUTH: Fetcher /* shop-auth */;\n"
              "RPC: Service /* entrypoint Api from shop-rpc */;\n"
              "FLOW: Workflow /* MyFlow */;\n");

    // With a TypeScript entry the worker's own classes are typed from it.
    auto typed = db::envMembersOfWranglerToml(toml, "../src/index");
    ASSERT_TRUE(typed);
    std::string text = describe(*typed);
    EXPECT_NE(text.find("COUNTER: DurableObjectNamespace<import(\"../src/index\").Counter>;\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("REMOTE_DO: DurableObjectNamespace /* Room from other */;\n"), std::string::npos) << text;
    EXPECT_NE(text.find("FLOW: Workflow<Parameters<import(\"../src/index\").MyFlow['run']>[0]['payload']>;\n"),
              std::string::npos)
        << text;
}

// As wrangler: a binding missing from one environment is optional, a var
// whose value differs is the union of its literal types.
TEST(EnvMembersOfWranglerToml, EnvironmentsMakeMembersOptionalAndUnions) {
    auto members = db::envMembersOfWranglerToml(R"(name = "shop"
kv_namespaces = [{ binding = "CACHE", id = "k" }]
[vars]
API_URL = "https://x"
[env.staging]
vars = { API_URL = "https://s", ONLY_STAGING = "y" }
d1_databases = [{ binding = "EXTRA", database_name = "e", database_id = "e" }]
kv_namespaces = [{ binding = "CACHE", id = "k" }]
)",
                                                "");
    ASSERT_TRUE(members);
    EXPECT_EQ(describe(*members),
              "CACHE: KVNamespace;\n"
              "API_URL: \"https://s\" | \"https://x\";\n"
              "EXTRA?: D1Database;\n"
              "ONLY_STAGING?: \"y\";\n");

    auto broken = db::envMembersOfWranglerToml("name = ", "");
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().message().find("cannot read the generated wrangler configuration: "), std::string::npos);
}

TEST(DotEnvNames, KeysOfTheSecretsFile) {
    EXPECT_EQ(db::dotEnvNames("# local secrets\n"
                              "API_KEY=abc\n"
                              "\n"
                              "export TOKEN = \"x\"\n"
                              "PEM=\"-----BEGIN\n"
                              "NOT_A_KEY=inside the quotes\n"
                              "-----END\"\n"
                              "API_KEY=again\n"
                              "no equals sign\n"
                              "LAST='y'"),
              (std::vector<std::string>{"API_KEY", "TOKEN", "PEM", "LAST"}));
    EXPECT_TRUE(db::dotEnvNames("").empty());
}

TEST(ModuleSpecifierFrom, RelativeToTheTypesFile) {
    struct Case {
        const char* types;
        const char* target;
        const char* specifier;
    } cases[] = {
        {"shared/types.ts", "src/index.ts", "../src/index"},
        {"types.ts", "src/index.ts", "./src/index"},
        {"src/db/types.ts", "src/index.ts", "../index"},
        {"src/types.ts", "src/worker.mts", "./worker"},
        {"./shared/types.ts", "./functions/auth-hook.ts", "../functions/auth-hook"},
    };
    for (const auto& c : cases) EXPECT_EQ(db::moduleSpecifierFrom(c.types, c.target), c.specifier) << c.types;
}

// The main worker's Env and one per service, from their generated
// configurations, the secrets in each.
TEST(GenerateEnvTypes, OneEnvPerWorker) {
    project::OakhollowConfig cfg;
    cfg.Name = "shop";
    cfg.CompatibilityDate = "2025-01-01";
    cfg.D1Databases = {{"DB", "shop-db", "x", ""}};
    cfg.PostgresDatabases = {{"PG", "postgres://x", "", 10}};
    cfg.Services = {{"auth-hook", "functions/auth-hook.ts"}};
    auto env = db::GenerateEnvTypes(cfg, {"SECRET_KEY"}, "shared/types.ts");
    ASSERT_TRUE(env) << env.error().message();
    EXPECT_EQ(env->names, (std::vector<std::string>{"Env", "AuthHookEnv"}));
    EXPECT_EQ(env->text,
              "export interface Env {\n"
              "  DB: D1Database;\n"
              "  PG: Hyperdrive;\n"
              "  AUTH_HOOK: Fetcher /* shop-auth-hook */;\n"
              "  SECRET_KEY: string;\n"
              "}\n"
              "\n"
              "export interface AuthHookEnv {\n"
              "  DB: D1Database;\n"
              "  PG: Hyperdrive;\n"
              "  SECRET_KEY: string;\n"
              "}\n");

    project::OakhollowConfig single;
    single.Name = "solo";
    auto alone = db::GenerateEnvTypes(single, {}, "shared/types.ts");
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->text, "export interface Env {\n}\n");
}

}  // namespace
