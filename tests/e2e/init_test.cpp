// oakhollow init as users run it: every template and database from flags,
// the interactive form on a pseudo-terminal, the refusals, and the npm steps
// (a stand-in npm that records its calls; real npm runs in
// templates_test.cpp).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <set>
#include <thread>

#include "support/e2e.hpp"
#include "support/wrangler_fixture.hpp"
#include "templates/fs.hpp"
#include "templates/naming.hpp"
#include "templates/render.hpp"
#include "util/strings.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::runOakhollow;
using testsupport::RunOptions;
using testsupport::TempDir;

// A directory whose `npm` records "<dir>|<args>" lines and exits with
// $FAKE_NPM_INSTALL_EXIT.
class FakeNpm {
public:
    // The constructor writes a shell script at bin/npm inside its own temporary directory. Each
    // call appends the working directory and the joined arguments, separated by "|", to the file
    // named by FAKE_NPM_LOG, then exits with FAKE_NPM_INSTALL_EXIT, or 0 when that is unset.
    FakeNpm() {
        m_bin.write("bin/npm",
                    "#!/bin/sh\n"
                    "echo \"$PWD|$*\" >> \"$FAKE_NPM_LOG\"\n"
                    "exit ${FAKE_NPM_INSTALL_EXIT:-0}\n");
        // Owner read, write and execute bits let the script be run through a PATH lookup; without
        // the execute bit it would not be runnable as npm.
        fs::permissions(m_bin.path() + "/bin/npm", fs::perms::owner_all);
    }
    // PATH lists this bin directory first, followed only by /usr/bin and /bin, so this script is
    // the npm that init finds. The log path is exported so the script knows where to append.
    RunOptions options(const std::string& dir) const {
        RunOptions o;
        o.dir = dir;
        o.env["PATH"] = m_bin.path() + "/bin:/usr/bin:/bin";
        o.env["FAKE_NPM_LOG"] = m_bin.path() + "/npm.log";
        return o;
    }
    // The script ends every entry with a newline, so split leaves one empty trailing piece, which
    // is dropped. For example, two calls log "a|x\nb|y\n", which splits into three pieces and is
    // returned as two entries.
    std::vector<std::string> calls() const {
        auto lines = util::split(m_bin.read("npm.log"), "\n");
        if (!lines.empty() && lines.back().empty()) lines.pop_back();
        return lines;
    }

private:
    // Holds both the script and its log, so they exist only as long as this object.
    TempDir m_bin;
};

// Only regular files are collected, as paths relative to dir. Directories are left out, so a tree
// of empty folders gives an empty set.
std::set<std::string> filesUnder(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) out.insert(fs::relative(e.path(), dir).string());
    }
    return out;
}

// The template's files, rendered for name and database, by relative path.
std::map<std::string, std::string> expectedFiles(const std::string& tmpl, const std::string& name,
                                                 const std::string& db) {
    // Renders each template file with the same data init is given for this name and database. The
    // result is keyed by path relative to the template root, matching what filesUnder returns for
    // the project.
    std::map<std::string, std::string> out;
    const std::string root = "templates/" + tmpl;
    auto walked = templates::FS().walk(root, [&](const std::string& path, bool isDir) -> util::Result<void> {
        if (isDir) return util::ok();
        // The +1 skips the slash after the root. For example, with root "templates/api" (13
        // characters), "templates/api/src/index.ts" becomes "src/index.ts".
        std::string rel = path.substr(root.size() + 1);
        auto t = templates::Template::parse(rel, *templates::FS().readFile(path));
        out[rel] = *t->execute(templates::makeTemplateData(name, db));
        return util::ok();
    });
    // A failed walk is recorded as a non-fatal test failure, and the map is returned anyway.
    EXPECT_TRUE(walked);
    return out;
}

// Rebuilds init's whole standard output for a successful run into a fresh folder. Neon projects
// get an extra step that creates the database "<name>-db"; the others go straight from cd to dev.
std::string successOutput(const std::string& name, const std::string& tmpl, const std::string& db) {
    std::string out = "\n🚀 Initializing Oakhollow project: " + name + "\n📦 Using template: " + tmpl +
                      "\n🗄️  Using database: " + db +
                      "\n📦 Installing dependencies...\n\n✅ Project initialized successfully!\n";
    if (db == "neon") {
        out += "\nNext steps for Neon:\n  1. cd " + name + "\n  2. oakhollow db neon create " + name +
               "-db --add-to-config\n  3. oakhollow dev\n";
    } else {
        out += "\nNext steps:\n  1. cd " + name + "\n  2. oakhollow dev\n";
    }
    return out;
}

// One parameter for InitFromFlags: a template and a database that init should accept together.
struct TemplateCase {
    std::string tmpl;
    std::string db;
};

// Gives gtest a readable label such as "api/d1" in failure messages, instead of a byte dump of the
// struct.
void PrintTo(const TemplateCase& c, std::ostream* os) {
    *os << c.tmpl << "/" << c.db;
}

class InitFromFlags : public testing::TestWithParam<TemplateCase> {};

// Checks the whole flag-driven contract: exact stdout, empty stderr, every rendered file with its
// exact content and no leftover "{{", mode 0644, no extra files, and a single npm call.
TEST_P(InitFromFlags, WritesTheRenderedTemplateAndInstallsOnce) {
    const auto& c = GetParam();
    TempDir work;
    FakeNpm npm;
    auto r = runOakhollow({"init", "my-app", "--template", c.tmpl, "--db", c.db}, npm.options(work.path()));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, successOutput("my-app", c.tmpl, c.db));
    EXPECT_EQ(r.err, "");

    const std::string project = work.path() + "/my-app";
    auto want = expectedFiles(c.tmpl, "my-app", c.db);
    std::set<std::string> wantNames;
    for (const auto& [rel, content] : want) {
        wantNames.insert(rel);
        EXPECT_EQ(work.read("my-app/" + rel), content) << rel;
        EXPECT_EQ(work.read("my-app/" + rel).find("{{"), std::string::npos) << rel;
        auto perms = fs::status(project + "/" + rel).permissions();
        // Masking with perms::all keeps only the nine rwx bits. Each file must be read-write for
        // its owner and read-only for group and others.
        EXPECT_EQ(perms & fs::perms::all, fs::perms(0644)) << rel;
    }
    // Comparing the two sets catches missing files and extra files alike.
    EXPECT_EQ(filesUnder(project), wantNames);
    EXPECT_NE(work.read("my-app/package.json").find("\"name\": \"my-app\""), std::string::npos);
    // rfind with position 0 is a prefix test: the name line must be the first line of the file.
    EXPECT_EQ(work.read("my-app/oakhollow.toml").rfind("name = \"my-app\"\n", 0), 0u);

    // One install, at the newest releases the template's ranges allow.
    auto calls = npm.calls();
    // Asserting the count stops the test before calls[0] is read from an empty vector.
    ASSERT_EQ(calls.size(), 1u);
    // Each log entry starts with npm's working directory, so this also shows that npm ran inside
    // the new project folder and not in the folder init was started from.
    EXPECT_EQ(calls[0], project + "|install --no-audit --no-fund --legacy-peer-deps");
}

// Every template with each database it is written for.
std::vector<TemplateCase> allCases() {
    // Ten cases in all: three d1-only templates, five neon-only templates, and multi-func once
    // with each database.
    std::vector<TemplateCase> out;
    for (const char* t : {"blank", "api", "express"}) out.push_back({t, "d1"});
    for (const char* t : {"api-neon", "express-neon", "cron-neon", "webhook-neon", "blank-neon"}) {
        out.push_back({t, "neon"});
    }
    out.push_back({"multi-func", "d1"});
    out.push_back({"multi-func", "neon"});
    return out;
}

// gtest test names may hold only letters, digits and underscores. Template and database are
// therefore joined with "_" and every hyphen is replaced; for example, api-neon with neon becomes
// "api_neon_neon".
INSTANTIATE_TEST_SUITE_P(AllTemplates, InitFromFlags, testing::ValuesIn(allCases()),
                         [](const testing::TestParamInfo<TemplateCase>& p) {
                             std::string n = p.param.tmpl + "_" + p.param.db;
                             for (char& ch : n) {
                                 if (ch == '-') ch = '_';
                             }
                             return n;
                         });

// "--template=" and "--db=" pass empty values explicitly. init treats them as the defaults, blank
// and d1, and does not refuse them.
TEST(Init, EmptyFlagsMeanBlankAndD1) {
    TempDir work;
    FakeNpm npm;
    auto r = runOakhollow({"init", "app", "--template=", "--db="}, npm.options(work.path()));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, successOutput("app", "blank", "d1"));
    EXPECT_EQ(work.read("app/src/index.ts"), expectedFiles("blank", "app", "d1")["src/index.ts"]);
}

// Given an empty --db, a neon-only template selects neon itself, and the output reports neon.
TEST(Init, TheTemplateDecidesTheDatabaseWhenNoneIsGiven) {
    TempDir work;
    FakeNpm npm;
    auto r = runOakhollow({"init", "app", "-t", "api-neon", "--db="}, npm.options(work.path()));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, successOutput("app", "api-neon", "neon"));
}

// The folder keeps the name as typed, while the worker name is lowercased and hyphenated to
// "my-app". Because the folder name has a space, the cd step quotes it for the shell.
TEST(Init, ANameWithSpacesAndCapitalsKeepsItsFolderAndGetsAWorkerName) {
    TempDir work;
    FakeNpm npm;
    auto r = runOakhollow({"init", "My App", "-t", "api", "--db", "d1"}, npm.options(work.path()));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.rfind("\n🚀 Initializing Oakhollow project: My App\n🏷️  Worker name: my-app\n", 0), 0u)
        << r.out;
    EXPECT_TRUE(util::endsWith(r.out, "\nNext steps:\n  1. cd 'My App'\n  2. oakhollow dev\n")) << r.out;
    EXPECT_EQ(work.read("My App/oakhollow.toml").rfind("name = \"my-app\"\n", 0), 0u);
    EXPECT_NE(work.read("My App/package.json").find("\"name\": \"my-app\""), std::string::npos);

    // In this second run, the Neon step uses the derived worker name, "shop-api-db", while the cd
    // line quotes the folder name as typed.
    auto neon = runOakhollow({"init", "Shop API", "-t", "multi-func", "--db", "neon"}, npm.options(work.path()));
    ASSERT_EQ(neon.exitCode, 0) << neon.err;
    EXPECT_TRUE(util::endsWith(neon.out,
                               "\nNext steps for Neon:\n  1. cd 'Shop API'\n"
                               "  2. oakhollow db neon create shop-api-db --add-to-config\n"
                               "  3. oakhollow dev\n"))
        << neon.out;
}

// The compatibility date is the newest the installed workerd supports
// (its version is 1.YYYYMMDD.N), never later than today.
TEST(Init, TheCompatibilityDateComesFromTheInstalledRuntime) {
    // Today's date in UTC, formatted as YYYY-MM-DD. Ten characters plus the terminator fit in 16
    // bytes. It is the expected cap for a workerd version dated in the future.
    char today[16];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(today, sizeof today, "%Y-%m-%d", &utc);
    // Each case pairs the workerd version the install leaves behind with the date expected in
    // oakhollow.toml. For example, the middle field 20260301 of "1.20260301.0" becomes
    // "2026-03-01", while 29991231 is later than today and is capped to today.
    struct Case {
        std::string workerd;
        std::string date;
    } cases[] = {
        {"1.20260301.0", "2026-03-01"},
        {"1.29991231.0", today},
        {"not-a-version", templates::kFallbackCompatibilityDate},
        {"", templates::kFallbackCompatibilityDate},  // no workerd installed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.workerd);
        TempDir work;
        TempDir bin;
        // This npm writes node_modules/workerd/package.json into its working directory, which is
        // the project, so init can read the version after installing. For the empty case the
        // script writes nothing and exits 0.
        std::string script = "#!/bin/sh\n";
        if (!c.workerd.empty()) {
            script += "mkdir -p node_modules/workerd && printf '{\"version\": \"" + c.workerd +
                      "\"}' > node_modules/workerd/package.json\n";
        }
        bin.write("npm", script);
        fs::permissions(bin.path() + "/npm", fs::perms::owner_all);
        RunOptions o;
        o.dir = work.path();
        o.env["PATH"] = bin.path() + ":/usr/bin:/bin";
        // With no --db, api settles on d1 by itself, so init asks nothing even though standard
        // input is not a terminal.
        auto r = runOakhollow({"init", "app", "-t", "api"}, o);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // The newlines on both sides make the check match a whole line, not a substring of some
        // other key.
        EXPECT_NE(work.read("app/oakhollow.toml").find("\ncompatibility_date = \"" + c.date + "\"\n"),
                  std::string::npos)
            << work.read("app/oakhollow.toml");
    }
}

// Real wrangler reads the configuration generated from a project whose
// name it would refuse as a worker name.
TEST(Init, RealWranglerAcceptsAProjectNamedWithSpacesAndCapitals) {
    // Real wrangler needs the Node 22 binary. The test is also skipped, with linkWranglerInto's
    // message, when wrangler cannot be linked into the project.
    if (testsupport::node22Bin().empty()) GTEST_SKIP() << "OAKHOLLOW_NODE22_BIN is not set";
    TempDir work;
    FakeNpm npm;
    auto r = runOakhollow({"init", "My Shop App", "-t", "api", "--db", "d1"}, npm.options(work.path()));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string project = work.path() + "/My Shop App";
    std::string error;
    if (!testsupport::linkWranglerInto(project, &error)) GTEST_SKIP() << error;
    // The template's imports are not in the wrangler fixture; the
    // configuration is what is under test.
    work.write("My Shop App/src/index.ts", "export default { fetch() { return new Response(\"ok\"); } };\n");
    // Gives migrate apply one migration to apply from the migrations folder at the project root.
    work.write("My Shop App/migrations/0001_init.sql", "CREATE TABLE t (id INTEGER PRIMARY KEY);\n");

    TempDir config;
    RunOptions o;
    // Starting in src means the project's configuration must be found by searching upward. The
    // later check that src/migrations does not exist shows that the migrations folder was resolved
    // against the project root and not the current directory.
    o.dir = project + "/src";  // from inside the project: it is found upward
    o.env["PATH"] = testsupport::pathWithNode22();
    // A fresh XDG_CONFIG_HOME keeps wrangler away from the user's own configuration.
    o.env["XDG_CONFIG_HOME"] = config.path();
    o.env["WRANGLER_SEND_METRICS"] = "false";
    auto applied = runOakhollow({"db", "migrate", "apply"}, o);
    ASSERT_EQ(applied.exitCode, 0) << applied.out << applied.err;
    // wrangler.toml carries the converted worker name, not the folder name "My Shop App".
    EXPECT_NE(work.read("My Shop App/wrangler.toml").find("name = \"my-shop-app\""), std::string::npos);
    EXPECT_FALSE(fs::exists(project + "/src/migrations"));

    o.dir = project;
    // A dry-run deploy builds the worker without uploading it. --outdir puts the bundle under the
    // work directory, outside the project.
    auto dry = testsupport::runProgram(
        {project + "/node_modules/.bin/wrangler", "deploy", "--dry-run", "--outdir", work.path() + "/out"}, o);
    EXPECT_EQ(dry.exitCode, 0) << dry.out << dry.err;
    // Neither stream may mention "alphanumeric", the word this check takes as a worker-name
    // refusal.
    EXPECT_EQ((dry.out + dry.err).find("alphanumeric"), std::string::npos) << dry.out << dry.err;
}

TEST(Init, RefusalsCreateNothing) {
    // Each refusal maps an argument list to its exact stderr. The non-terminal messages name only
    // what is still missing: "init app" lacks a template and a database, "-t api" lacks only the
    // name because api fixes the database, and multi-func lacks only the database.
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"init", "app", "-t", "nope", "--db", "d1"},
         "Error: unknown template \"nope\"; templates: blank, api, api-neon, express, express-neon, multi-func, "
         "cron-neon, webhook-neon, blank-neon\n"},
        {{"init", "app", "-t", "ap1"},
         "Error: unknown template \"ap1\" (did you mean \"api\"?); templates: blank, api, api-neon, express, "
         "express-neon, multi-func, cron-neon, webhook-neon, blank-neon\n"},
        {{"init", "app", "-t", "api", "--db", "mysql"},
         "Error: unknown database \"mysql\": use --db d1 or --db neon\n"},
        {{"init", "app", "-t", "api", "--db", "neon"},
         "Error: template \"api\" does not use neon; valid combinations: --db d1 with blank, api, express, "
         "multi-func; --db neon with api-neon, express-neon, cron-neon, webhook-neon, blank-neon, multi-func\n"},
        {{"init", "app", "-t", "api-neon", "--db", "d1"},
         "Error: template \"api-neon\" does not use d1; valid combinations: --db d1 with blank, api, express, "
         "multi-func; --db neon with api-neon, express-neon, cron-neon, webhook-neon, blank-neon, multi-func\n"},
        {{"init", "a", "b", "-t", "blank", "--db", "d1"}, "Error: accepts at most 1 arg(s), received 2\n"},
        // An empty name is refused as the form refuses it, not taken as ".".
        {{"init", "", "-t", "blank", "--db", "d1"}, "Error: project name cannot be empty\n"},
        {{"init", ""}, "Error: project name cannot be empty\n"},
        {{"init", "app"},
         "Error: standard input is not a terminal, so init cannot ask for its choices; pass --template <name> and "
         "--db <d1|neon>\n"},
        {{"init", "--db", "d1"},
         "Error: standard input is not a terminal, so init cannot ask for its choices; pass the project name as an "
         "argument and --template <name>\n"},
        {{"init", "-t", "api"},
         "Error: standard input is not a terminal, so init cannot ask for its choices; pass the project name as an "
         "argument\n"},
        {{"init", "app", "-t", "multi-func"},
         "Error: standard input is not a terminal, so init cannot ask for its choices; pass --db <d1|neon>\n"},
        {{"init"},
         "Error: standard input is not a terminal, so init cannot ask for its choices; pass the project name as an "
         "argument, --template <name> and --db <d1|neon>\n"},
    };
    // Every case gets a fresh work directory and a fresh npm log, so one case's leftovers cannot
    // hide another's.
    for (const auto& c : cases) {
        TempDir work;
        FakeNpm npm;
        auto r = runOakhollow(c.args, npm.options(work.path()));
        EXPECT_EQ(r.exitCode, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(filesUnder(work.path()).empty()) << c.err;
        // fs::is_empty also catches a directory created with no files in it, which filesUnder
        // ignores.
        EXPECT_TRUE(fs::is_empty(work.path())) << c.err;
        EXPECT_TRUE(npm.calls().empty());
    }
}

// "." scaffolds straight into the working directory. Files that already exist are never
// overwritten; each kept file is reported with a warning, while the rest of the template is
// written around them.
TEST(Init, DotScaffoldsIntoTheWorkingDirectoryAndKeepsExistingFiles) {
    TempDir work;
    FakeNpm npm;
    work.write("notes.md", "mine\n");
    work.write("src/index.ts", "// my own worker\n");
    work.write(".gitignore", "custom\n");
    auto r = runOakhollow({"init", ".", "-t", "blank", "--db", "d1"}, npm.options(work.path()));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("⚠️  .gitignore already exists, left unchanged\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("⚠️  src/index.ts already exists, left unchanged\n"), std::string::npos) << r.out;
    EXPECT_EQ(work.read("notes.md"), "mine\n");
    EXPECT_EQ(work.read("src/index.ts"), "// my own worker\n");
    EXPECT_EQ(work.read(".gitignore"), "custom\n");
    // "." names the folder it stands for.
    const std::string worker = templates::workerNameFor(work.path());
    EXPECT_EQ(work.read("src/index.test.ts"), expectedFiles("blank", worker, "d1")["src/index.test.ts"]);
    EXPECT_NE(work.read("package.json").find("\"name\": \"" + worker + "\""), std::string::npos);
    EXPECT_EQ(work.read("oakhollow.toml").rfind("name = \"" + worker + "\"\n", 0), 0u);
    // The cd step shows "." exactly as it was given.
    EXPECT_NE(r.out.find("  1. cd .\n"), std::string::npos);
}

// A pre-existing package.json is kept byte for byte, and npm still installs once, from the user's
// own dependencies.
TEST(Init, KeptPackageJsonIsInstalledAsItIs) {
    TempDir work;
    FakeNpm npm;
    work.write("app/package.json", "{\"name\":\"mine\",\"dependencies\":{\"left-pad\":\"1.0.0\"}}\n");
    auto r = runOakhollow({"init", "app", "-t", "api", "--db", "d1"}, npm.options(work.path()));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("⚠️  app/package.json already exists, left unchanged\n"), std::string::npos);
    EXPECT_NE(r.out.find("📦 Installing dependencies...\n\n✅ Project initialized successfully!\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(work.read("app/package.json"), "{\"name\":\"mine\",\"dependencies\":{\"left-pad\":\"1.0.0\"}}\n");
    EXPECT_EQ(npm.calls().size(), 1u);
}

TEST(Init, NpmFailures) {
    // The stdout shared by both failures. Output must end right after the install line, with no
    // success message.
    const std::string head =
        "\n🚀 Initializing Oakhollow project: app\n📦 Using template: blank\n🗄️  Using database: d1\n"
        "📦 Installing dependencies...\n";
    {
        SCOPED_TRACE("npm missing");
        TempDir work;
        TempDir emptyBin;
        RunOptions o;
        o.dir = work.path();
        // PATH holds only an empty directory, so no npm can be found at all.
        o.env["PATH"] = emptyBin.path();
        auto r = runOakhollow({"init", "app", "-t", "blank", "--db", "d1"}, o);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, head);
        EXPECT_EQ(r.err,
                  "Error: npm install failed: exec: \"npm\": executable file not found in $PATH (run 'npm install' "
                  "manually)\n");
        // Files written before the install step stay on disk when the install fails.
        EXPECT_TRUE(work.exists("app/package.json"));
    }
    {
        SCOPED_TRACE("install exits non-zero");
        TempDir work;
        FakeNpm npm;
        auto o = npm.options(work.path());
        // Makes the script exit 3; init must report that status and exit with 1.
        o.env["FAKE_NPM_INSTALL_EXIT"] = "3";
        auto r = runOakhollow({"init", "app", "-t", "blank", "--db", "d1"}, o);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, head);
        EXPECT_EQ(r.err, "Error: npm install failed: exit status 3 (run 'npm install' manually)\n");
        EXPECT_EQ(npm.calls().size(), 1u);
    }
}

// Runs oakhollow on a pseudo-terminal, typing keys once the form is drawn.
struct PtyRun {
    // exitCode stays -1 unless the child exits normally. screen holds everything read from the
    // master side. echoRestored is true only when ECHO and ICANON match their values before the
    // run and ECHO is on.
    int exitCode = -1;
    std::string screen;
    bool echoRestored = false;
};

// Opens a 100x40 pseudo-terminal and forks. The child makes the slave side its controlling
// terminal and standard streams, then runs oakhollow in dir with the given PATH. The parent reads
// the screen, types each key, and waits for the child to exit.
PtyRun runOnPty(const std::vector<std::string>& args, const std::string& dir, const std::string& path,
                const std::vector<std::string>& keys) {
    PtyRun out;
    int master = -1, slave = -1;
    struct winsize ws {};
    ws.ws_col = 100;
    ws.ws_row = 40;
    // If openpty fails, the result has exitCode -1 and an empty screen.
    if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return out;
    // The slave's modes before the run are the baseline for echoRestored.
    struct termios before;
    ::tcgetattr(slave, &before);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        ::close(master);
        // Exit status 127 marks a failed chdir or a failed exec in the child.
        if (::chdir(dir.c_str()) != 0) ::_exit(127);
        ::setenv("PATH", path.c_str(), 1);
        std::vector<std::string> full{testsupport::oakhollowBinary()};
        full.insert(full.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // execv needs a mutable char* array ending in nullptr; the strings in full stay alive
        // because the process image is replaced or _exit follows.
        for (auto& a : full) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // Reads until no data arrives for ms milliseconds, or until read returns zero or an error.
    // Each poll restarts the wait, so drain returns only after a quiet gap.
    auto drain = [&](int ms) {
        struct pollfd p {
            master, POLLIN, 0
        };
        char buf[4096];
        while (::poll(&p, 1, ms) > 0) {
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;
            out.screen.append(buf, static_cast<std::size_t>(n));
        }
    };
    // Gives the form 1.5 quiet seconds to draw before the first key; after each key, output is
    // read until 300 ms pass with none.
    drain(1500);
    for (const auto& k : keys) {
        ssize_t ignored = ::write(master, k.data(), k.size());
        (void)ignored;
        drain(300);
    }
    int status = 0;
    // Checks up to 100 times whether the child has exited, draining between checks for at most 100
    // ms each. On the last try, the child is killed and reaped, which leaves exitCode at -1.
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) break;
        drain(100);
        if (i == 99) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
    }
    // Picks up output written just before the child exited.
    drain(50);
    out.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    struct termios after;
    ::tcgetattr(slave, &after);
    // The parent kept the slave open, so the terminal settings the child left behind can still be
    // read and compared.
    out.echoRestored =
        (after.c_lflag & (ECHO | ICANON)) == (before.c_lflag & (ECHO | ICANON)) && (after.c_lflag & ECHO) != 0;
    ::close(master);
    ::close(slave);
    return out;
}

// The first Enter submits an empty name, which the form refuses. Then the name is typed, five down
// arrows move from the first template to the sixth, and one down arrow picks the second database.
TEST(InitForm, AsksForEveryMissingChoice) {
    TempDir work;
    FakeNpm npm;
    // Empty name first (refused), then a name, the sixth template (the one
    // that takes either database), Neon.
    auto run = runOnPty({"init"}, work.path(), npm.options("").env.at("PATH"),
                        {"\r", "pty-app\r", "\x1b[B\x1b[B\x1b[B\x1b[B\x1b[B\r", "\x1b[B\r"});
    // FAKE_NPM_LOG is not set on this path: npm's own log goes nowhere.
    EXPECT_EQ(run.exitCode, 0) << run.screen;
    // The form must put echo and canonical mode back after reading raw keys.
    EXPECT_TRUE(run.echoRestored);
    for (const char* text :
         {"Project Name", "What is the name of your new project?", "project name cannot be empty",
          "Pick a starter template", "Choose a template to bootstrap your project", "Blank (Minimal Worker)",
          "Webhook + Neon", "Select a database", "Which database would you like to use?",
          "Cloudflare D1 (SQLite at Edge)", "Neon (Serverless Postgres)", "📦 Using template: multi-func",
          "🗄️  Using database: neon"}) {
        EXPECT_NE(run.screen.find(text), std::string::npos) << text;
    }
    // The form shows labels such as "Webhook + Neon"; the id blank-neon must not appear anywhere
    // on the screen.
    EXPECT_EQ(run.screen.find("blank-neon"), std::string::npos);
    // Only the chosen multi-func template writes api/index.ts, so this file shows that the sixth
    // entry was taken.
    EXPECT_TRUE(fs::exists(work.path() + "/pty-app/api/index.ts"));
    EXPECT_NE(work.read("pty-app/package.json").find("\"name\": \"pty-app\""), std::string::npos);
}

TEST(InitForm, OnlyTheDatabaseWhenNameAndTemplateAreGiven) {
    TempDir work;
    FakeNpm npm;
    // A template written for one database asks nothing.
    auto fixed = runOnPty({"init", "app", "-t", "blank"}, work.path(), npm.options("").env.at("PATH"), {});
    EXPECT_EQ(fixed.exitCode, 0) << fixed.screen;
    EXPECT_EQ(fixed.screen.find("Select a database"), std::string::npos);

    // multi-func takes either database; a single Enter accepts the first option, D1.
    auto run = runOnPty({"init", "app2", "-t", "multi-func"}, work.path(), npm.options("").env.at("PATH"), {"\r"});
    EXPECT_EQ(run.exitCode, 0) << run.screen;
    EXPECT_EQ(run.screen.find("Project Name"), std::string::npos);
    EXPECT_EQ(run.screen.find("Pick a starter template"), std::string::npos);
    EXPECT_NE(run.screen.find("Select a database"), std::string::npos);
    EXPECT_NE(run.screen.find("🗄️  Using database: d1"), std::string::npos);
}

TEST(InitForm, AbortCreatesNothingAndRestoresTheTerminal) {
    // Ctrl-C and Escape are each tried after one down arrow in the template list. Both must exit
    // 1, print "Error: user aborted", write nothing, and restore the terminal.
    for (const char* key : {"\x03", "\x1b"}) {
        TempDir work;
        FakeNpm npm;
        auto run = runOnPty({"init", "app"}, work.path(), npm.options("").env.at("PATH"), {"\x1b[B", key});
        EXPECT_EQ(run.exitCode, 1) << run.screen;
        EXPECT_NE(run.screen.find("Error: user aborted"), std::string::npos) << run.screen;
        EXPECT_EQ(run.screen.find("Initializing"), std::string::npos);
        EXPECT_TRUE(run.echoRestored);
        EXPECT_TRUE(fs::is_empty(work.path()));
    }
}

}  // namespace
