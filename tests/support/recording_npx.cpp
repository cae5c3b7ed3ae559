/*
 * Installs a shell script named npx into a private temporary folder and reads back what it
 * records. Each run of the script makes a numbered folder under the calls directory holding its
 * NUL-separated arguments, working directory, NUL-separated environment and standard input.
 * calls() parses those folders into NpxCall values. The constructor creates the calls folder,
 * which must exist before any run because the script lists it to number itself.
 */
#include "support/recording_npx.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>

#include "support/wrangler_fixture.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace testsupport {

namespace {

constexpr const char* kEsbuildPackage = "esbuild@0.28.2";

// The call number is the count of entries already logged, zero-padded to four digits so that name
// order matches call order up to 9999.
const char* const kScript = R"sh(#!/bin/sh
log="$RECORDING_NPX_LOG"
n=$(ls "$log" | wc -l)
call="$log/$(printf '%04d' "$n")"
mkdir "$call"
for a in "$@"; do printf '%s\0' "$a"; done > "$call/argv"
pwd > "$call/dir"
env -0 > "$call/env"
cat > "$call/stdin"
if [ "$1" = "esbuild" ]; then
  shift
  exec "$RECORDING_NPX_ESBUILD" "$@"
fi
if [ "$1 $2" != "-y wrangler@4.173.1" ]; then
  echo "recording npx: unexpected call: $*" >&2
  exit 97
fi
if [ "$3 $4" = "d1 create" ]; then
  if [ -n "$RECORDING_NPX_FAIL_D1" ] && [ "$5" = "$RECORDING_NPX_FAIL_D1" ]; then
    echo "recording npx: refusing to create $5" >&2
    exit 1
  fi
  id=$(cat /proc/sys/kernel/random/uuid)
  printf '%s' "$id" > "$call/printed"
  echo "recording npx: creating $5" >&2
  printf '✅ Successfully created DB "%s"\n\n[[d1_databases]]\nbinding = "DB"\ndatabase_name = "%s"\ndatabase_id = "%s"\n' "$5" "$5" "$id"
  exit 0
fi
if [ -n "$RECORDING_NPX_FAIL_WRANGLER" ]; then
  echo "recording npx: wrangler $3 failed" >&2
  exit 1
fi
case "$3" in
  deploy|secret) echo "recording npx: wrangler $3 done"; exit 0 ;;
esac
echo "recording npx: unexpected call: $*" >&2
exit 97
)sh";

// Every value is written with a trailing NUL, so "a\0\0" yields {"a", ""}: the final NUL adds no
// empty element, but an empty last argument survives. Empty text yields nothing.
std::vector<std::string> splitNul(const std::string& text) {
    std::vector<std::string> out;
    std::string::size_type start = 0;
    while (start < text.size()) {
        auto end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace

std::string NpxCall::args() const {
    return util::join(argv, " ");
}

RecordingNpx::RecordingNpx() {
    m_dir.write("bin/npx", kScript);
    ::chmod((m_dir.path() + "/bin/npx").c_str(), 0755);
    (void)util::mkdirAll(m_dir.path() + "/calls");
}

std::string RecordingNpx::binDir() const {
    return m_dir.path() + "/bin";
}

std::string RecordingNpx::logDir() const {
    return m_dir.path() + "/calls";
}

RunOptions RecordingNpx::options(const std::string& dir, const std::string& home) const {
    RunOptions o;
    o.dir = dir;
    o.cleanEnv = true;
    std::string node = node22Bin();
    o.env["PATH"] = binDir() + ":" + (node.empty() ? "" : node + ":") + "/usr/local/bin:/usr/bin:/bin";
    o.env["HOME"] = home;
    o.env["RECORDING_NPX_LOG"] = logDir();
    std::string ignored;
    // Empty when esbuild cannot be installed; the reason is dropped here.
    o.env["RECORDING_NPX_ESBUILD"] = esbuildBinary(&ignored);
    o.env["NO_PROXY"] = "127.0.0.1,localhost";
    return o;
}

std::vector<NpxCall> RecordingNpx::calls() const {
    std::vector<NpxCall> out;
    auto names = util::readDirNames(m_dir.path() + "/calls");
    if (!names) return out;
    for (const auto& name : *names) {
        const std::string call = "calls/" + name + "/";
        NpxCall c;
        c.argv = splitNul(m_dir.read(call + "argv"));
        c.dir = util::trim(m_dir.read(call + "dir"));
        for (const auto& entry : splitNul(m_dir.read(call + "env"))) {
            auto eq = entry.find('=');
            // Split at the first '=', so values that contain '=' stay whole; entries without one
            // are skipped.
            if (eq != std::string::npos) c.env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        c.stdinText = m_dir.read(call + "stdin");
        c.printedID = m_dir.read(call + "printed");
        out.push_back(std::move(c));
    }
    return out;
}

std::string esbuildBinary(std::string* error) {
    std::string dir = npmFixture("esbuild-fixture", kEsbuildPackage, "node_modules/.bin/esbuild", error);
    return dir.empty() ? dir : util::joinPath(dir, "node_modules/.bin/esbuild");
}

}  // namespace testsupport
