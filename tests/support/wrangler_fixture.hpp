#pragma once
// A node_modules folder with wrangler (and the esbuild it brings) for tests
// that run real `wrangler dev` servers: installed once into
// $OAKHOLLOW_TEST_CACHE/wrangler-fixture with the shared npm cache, reused by
// every later test and run, and linked into each test project.

#include <string>

namespace testsupport {

/// The fixture's node_modules folder, installing it first when needed (under
/// a file lock, so parallel test processes install it once). Empty with the
/// reason in *error when it cannot be had (no Node 22, no registry).
std::string wranglerNodeModules(std::string* error);

/// A folder under the test cache holding `npm install <package>`, installed
/// once under a file lock (parallel test processes install it once) and
/// reused while `needed` (a path inside it) exists. Empty with the reason in
/// *error when it cannot be had (no Node 22, no registry).
std::string npmFixture(const std::string& name, const std::string& package, const std::string& needed,
                       std::string* error);

/// Makes projectDir/node_modules a symbolic link to the fixture; false with
/// the reason in *error on failure.
bool linkWranglerInto(const std::string& projectDir, std::string* error);

/// The folder that holds test caches ($OAKHOLLOW_TEST_CACHE, else
/// ~/.cache/oakhollow-test).
std::string testCacheDir();

}  // namespace testsupport
