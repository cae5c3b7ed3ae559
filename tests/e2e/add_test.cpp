// oakhollow add function|lib in a project directory.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/e2e.hpp"

namespace {

using testsupport::runOakhollow;
using testsupport::RunOptions;
using testsupport::TempDir;

// Minimal project config; add function must keep it as a prefix of oakhollow.toml, and add lib
// must leave the file exactly as it is.
const char* const kConfig = "name = \"demo\"\nmain = \"src/index.ts\"\ncompatibility_date = \"2024-01-01\"\n";

// Runs the binary with the given project as its working directory.
RunOptions in(const TempDir& dir) {
    RunOptions o;
    o.dir = dir.path();
    return o;
}

// The exact module a new function service is created with; the name appears both in the header
// comment and in the response text.
std::string serviceText(const std::string& name) {
    return "// Service: " + name +
           "\n// Import shared code: import { getDb } from \"@shared/db\"\n\nexport default {\n"
           "  async fetch(request: Request, env: Record<string, unknown>, ctx: ExecutionContext): Promise<Response> {\n"
           "    return new Response(\"Hello from " +
           name + "!\");\n  },\n};\n";
}

// Search resumes at pos + 1, so overlapping matches count too: "aaa" holds "aa" twice. Used to
// prove there is a single [[services]] block.
int countOf(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

TEST(AddFunction, CreatesTheServiceAndRegistersItOnce) {
    TempDir project;
    project.write("oakhollow.toml", kConfig);
    auto r = runOakhollow({"add", "function", "api-gateway"}, in(project));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The binding name is the service name upper-cased with its hyphen turned into an underscore:
    // api-gateway becomes API_GATEWAY.
    EXPECT_EQ(r.out,
              "✅ Created services/api-gateway/index.ts\n"
              "   Registered in oakhollow.toml: dev, test and deploy run it as a worker of its own, bound to the "
              "others as env.API_GATEWAY\n");
    EXPECT_EQ(project.read("services/api-gateway/index.ts"), serviceText("api-gateway"));
    std::string toml = project.read("oakhollow.toml");
    // The original config must remain the start of the file, so the registration is appended after
    // it.
    EXPECT_EQ(toml.rfind(kConfig, 0), 0u);
    EXPECT_NE(toml.find("[[services]]"), std::string::npos);
    EXPECT_NE(toml.find("name = \"api-gateway\""), std::string::npos);
    EXPECT_NE(toml.find("main = \"services/api-gateway/index.ts\""), std::string::npos);

    // The entry module now holds the user's code: a second run keeps it.
    project.write("services/api-gateway/index.ts", "// edited\n");
    auto again = runOakhollow({"add", "function", "api-gateway"}, in(project));
    // An existing entry module is never overwritten: exit code 1 and the edited text remain.
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_EQ(again.err, "Error: services/api-gateway/index.ts already exists\n");
    EXPECT_EQ(project.read("services/api-gateway/index.ts"), "// edited\n");

    // A registered service whose file was removed gets its file back, not a
    // second registration.
    std::filesystem::remove(project.path() + "/services/api-gateway/index.ts");
    auto restored = runOakhollow({"add", "function", "api-gateway"}, in(project));
    EXPECT_EQ(restored.exitCode, 0) << restored.err;
    EXPECT_EQ(project.read("services/api-gateway/index.ts"), serviceText("api-gateway"));
    // Restoring the file must not append a second registration block.
    EXPECT_EQ(countOf(project.read("oakhollow.toml"), "[[services]]"), 1);
}

// add lib creates only shared/<name>.ts and refuses a second time; oakhollow.toml is never
// touched.
TEST(AddLib, CreatesTheModuleAndRefusesToReplaceIt) {
    TempDir project;
    project.write("oakhollow.toml", kConfig);
    auto r = runOakhollow({"add", "lib", "auth"}, in(project));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "✅ Created shared/auth.ts\n   Import via: import { ... } from \"@shared/auth\"\n");
    EXPECT_EQ(project.read("shared/auth.ts"),
              "// Shared module: auth\n// Import via: import { ... } from \"@shared/auth\"\n\n"
              "export function placeholder(): string {\n  return \"TODO: implement auth\";\n}\n");
    auto again = runOakhollow({"add", "lib", "auth"}, in(project));
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_EQ(again.err, "Error: shared/auth.ts already exists\n");
    EXPECT_EQ(project.read("oakhollow.toml"), kConfig);
}

TEST(Add, NamesAreCheckedBeforeAnythingElse) {
    struct Case {
        std::string name;
        bool ok;
        // ok is the verdict for a lib name and functionOk for a function name; "API-Gateway" is
        // valid as a lib but not as a function, and a digits-only name like "7" passes both.
        bool functionOk;  // a function is a worker: lower case only
    } cases[] = {{"-api", false, false}, {"api-", false, false}, {"my_api", false, false},
                 {"a b", false, false},  {"", false, false},     {"a\"b", false, false},
                 {"a", true, true},      {"7", true, true},      {"API-Gateway", true, false}};
    for (const auto& c : cases) {
        TempDir project;
        project.write("oakhollow.toml", kConfig);
        // "--" keeps "-api" from reading as a flag.
        auto fn = runOakhollow({"add", "function", "--", c.name}, in(project));
        // Both runs share one project, so the lib run comes after the function run has already
        // written or refused.
        auto lib = runOakhollow({"add", "lib", "--", c.name}, in(project));
        // The error shows the name in quotes with an inner quote escaped: a"b appears as "a\"b".
        std::string quoted = c.name == "a\"b" ? "\"a\\\"b\"" : "\"" + c.name + "\"";
        if (c.functionOk) {
            EXPECT_EQ(fn.exitCode, 0) << c.name << fn.err;
            EXPECT_TRUE(project.exists("services/" + c.name + "/index.ts")) << c.name;
        } else {
            EXPECT_EQ(fn.err, "Error: invalid name " + quoted +
                                  ": use lower-case letters, digits and hyphens only (e.g. api-gateway)\n");
            // A rejected name leaves no services directory, so validation happens before any
            // write.
            EXPECT_FALSE(project.exists("services"));
        }
        if (c.ok) {
            EXPECT_EQ(lib.exitCode, 0) << c.name << lib.err;
            EXPECT_TRUE(project.exists("shared/" + c.name + ".ts")) << c.name;
        } else {
            EXPECT_EQ(lib.err, "Error: invalid name " + quoted + ": use alphanumeric and hyphens only (e.g. auth)\n");
            EXPECT_FALSE(project.exists("shared"));
        }
    }
}

// The temporary directory has no oakhollow.toml, so every run here must fail.
TEST(Add, NeedsOakhollowTomlAndOneArgument) {
    TempDir project;
    for (const char* kind : {"function", "lib"}) {
        auto r = runOakhollow({"add", kind, "x"}, in(project));
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "Error: not an oakhollow project (no oakhollow.toml here or in any parent)\n");
        auto none = runOakhollow({"add", kind}, in(project));
        // The usage shown in the missing-argument message writes the name as [name].
        EXPECT_EQ(none.err, "Error: missing argument <name> (usage: oakhollow add " + std::string(kind) + " [name])\n");
        auto two = runOakhollow({"add", kind, "a", "b"}, in(project));
        EXPECT_EQ(two.err, "Error: accepts 1 arg(s), received 2\n");
    }
    // Six failing runs, three for each kind, leave the directory empty.
    EXPECT_TRUE(std::filesystem::is_empty(project.path()));
}

// Only the opening of each help text is pinned, through a prefix match.
TEST(Add, HelpTexts) {
    auto r = runOakhollow({"add", "--help"});
    EXPECT_EQ(r.out.rfind("Add new services or shared code to your Oakhollow project.\n\n"
                          "  oakhollow add function <name>  — Create a new Worker service\n"
                          "  oakhollow add lib <name>       — Create a shared module in shared/\n",
                          0),
              0u)
        << r.out;
    auto lib = runOakhollow({"add", "lib", "--help"});
    EXPECT_EQ(
        lib.out.rfind("Create a new shared module at shared/<name>.ts.\n"
                      "Import via: import { ... } from \"@shared/<name>\"\n\nExample:\n  oakhollow add lib auth\n",
                      0),
        0u)
        << lib.out;
}

}  // namespace
