#include "support/npm_registry.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "support/background.hpp"
#include "support/e2e.hpp"

namespace testsupport {

namespace {

const char* const kPackage = "@oakhollow/sdk";
const char* const kVersion = "0.2.1";

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

std::string NpmRegistry::version() {
    return kVersion;
}

std::string NpmRegistry::tarballPath() {
    return std::string("/") + kPackage + "/-/sdk-" + kVersion + ".tgz";
}

std::string NpmRegistry::url() const {
    return "http://127.0.0.1:" + std::to_string(m_port) + "/";
}

std::pair<std::string, std::string> NpmRegistry::scopeEnv() const {
    return {"npm_config_@oakhollow:registry", url()};
}

int NpmRegistry::hits(const std::string& path) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_hits.find(path);
    return it == m_hits.end() ? 0 : it->second;
}

NpmRegistry::NpmRegistry() {
    // npm tarballs hold the package under "package/".
    TempDir stage;
    auto cp =
        runProgram({"cp", "-R", sourceDir() + "/tests/support/fixtures/oakhollow-sdk", stage.path() + "/package"});
    auto tar = runProgram({"tar", "-czf", stage.path() + "/sdk.tgz", "-C", stage.path(), "package"});
    if (cp.exitCode != 0 || tar.exitCode != 0) {
        m_error = "cannot pack the SDK fixture: " + cp.err + tar.err;
        return;
    }
    m_tarball = readAll(stage.path() + "/sdk.tgz");

    m_server = std::make_unique<httplib::Server>();
    m_server->set_logger([this](const httplib::Request& req, const httplib::Response&) {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_hits[req.path];
    });
    auto packument = [this](const httplib::Request&, httplib::Response& res) {
        nlohmann::json manifest = {
            {"name", kPackage},
            {"version", kVersion},
            {"type", "module"},
            {"main", "index.js"},
            {"dist", {{"tarball", "http://127.0.0.1:" + std::to_string(m_port) + tarballPath()}}},
        };
        nlohmann::json doc = {
            {"name", kPackage},
            {"dist-tags", {{"latest", kVersion}}},
            {"versions", {{kVersion, manifest}}},
        };
        res.set_content(doc.dump(), "application/json");
    };
    // npm asks for "/@oakhollow%2fsdk"; httplib decodes the path first.
    m_server->Get("/@oakhollow/sdk", packument);
    m_server->Get("/@oakhollow%2fsdk", packument);
    m_server->Get("/@oakhollow%2Fsdk", packument);
    m_server->Get(tarballPath(), [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(m_tarball, "application/octet-stream");
    });

    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0) {
        m_error = "cannot bind the registry port";
        return;
    }
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // stop() only ends a server that is already listening (see the destructor).
    (void)waitUntil([this] { return m_server->is_running(); }, 30000);
    m_ok = true;
}

NpmRegistry::~NpmRegistry() {
    if (m_server) {
        m_server->stop();
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

}  // namespace testsupport
