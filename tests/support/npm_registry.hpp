#pragma once
// A small npm registry on 127.0.0.1 that serves one package, the stand-in
// of the platform SDK `@oakhollow/sdk` (tests/support/fixtures/oakhollow-sdk),
// so end-to-end tests can run a real `npm install` of a starter template.
// Point npm at it for the scope only: the public registry still serves
// everything else.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace testsupport {

class NpmRegistry {
public:
    /// Packs the fixture into a tarball (with `tar`) and starts serving.
    /// ok() is false, with error() saying why, when either step failed.
    NpmRegistry();
    ~NpmRegistry();
    NpmRegistry(const NpmRegistry&) = delete;
    NpmRegistry& operator=(const NpmRegistry&) = delete;

    bool ok() const { return m_ok; }
    const std::string& error() const { return m_error; }
    int port() const { return m_port; }
    /// "http://127.0.0.1:PORT/"
    std::string url() const;
    /// The version served as "latest".
    static std::string version();
    /// The environment entry that sends the @oakhollow scope here:
    /// {"npm_config_@oakhollow:registry", url()}.
    std::pair<std::string, std::string> scopeEnv() const;
    /// How many requests asked for path (e.g. the tarball's).
    int hits(const std::string& path) const;
    /// The tarball's URL path.
    static std::string tarballPath();

private:
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    std::string m_tarball;
    int m_port = 0;
    bool m_ok = false;
    std::string m_error;
    mutable std::mutex m_mutex;
    std::map<std::string, int> m_hits;
};

}  // namespace testsupport
