#include "support/postgres.hpp"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "support/e2e.hpp"
#include "util/files.hpp"
#include "util/process.hpp"

namespace testsupport {
namespace {

util::Result<util::ProcessResult> run(const std::vector<std::string>& argv) {
    util::Invocation invocation;
    invocation.argv = argv;
    invocation.in = util::Stream::Null;
    invocation.out = util::Stream::Capture;
    invocation.err = util::Stream::Capture;
    return util::runProcess(invocation);
}

}  // namespace

std::string PostgresServer::binDir() {
    std::vector<std::string> versions;
    if (DIR* dir = ::opendir("/usr/lib/postgresql")) {
        while (dirent* e = ::readdir(dir)) {
            if (e->d_name[0] != '.') versions.emplace_back(e->d_name);
        }
        ::closedir(dir);
    }
    std::sort(versions.begin(), versions.end(),
              [](const std::string& a, const std::string& b) { return std::atoi(a.c_str()) > std::atoi(b.c_str()); });
    for (const auto& v : versions) {
        std::string bin = "/usr/lib/postgresql/" + v + "/bin";
        if (std::filesystem::is_regular_file(bin + "/pg_ctl") && std::filesystem::is_regular_file(bin + "/initdb"))
            return bin;
    }
    return "";
}

bool PostgresServer::start(const std::string& user, std::string* error) {
    auto failWith = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    m_bin = binDir();
    if (m_bin.empty()) return failWith("no PostgreSQL server under /usr/lib/postgresql");
    m_user = user;

    char tmpl[] = "/tmp/oakhollow-pg-XXXXXX";
    if (!::mkdtemp(tmpl)) return failWith("mkdtemp failed");
    m_dir = tmpl;

    if (::geteuid() == 0) {
        for (const char* candidate : {"postgres", "nobody"}) {
            if (passwd* pw = ::getpwnam(candidate)) {
                m_runAs = candidate;
                if (::chown(m_dir.c_str(), pw->pw_uid, pw->pw_gid) != 0) return failWith("chown failed");
                break;
            }
        }
        if (m_runAs.empty()) return failWith("running as root and no postgres or nobody user");
    }
    auto as = [&](std::vector<std::string> argv) {
        if (!m_runAs.empty()) argv.insert(argv.begin(), {"runuser", "-u", m_runAs, "--"});
        return run(argv);
    };

    std::string data = m_dir + "/data";
    auto init = as({m_bin + "/initdb", "-D", data, "-U", user, "--auth=trust", "-E", "UTF8", "--no-sync"});
    if (!init || !init->success()) return failWith("initdb failed: " + (init ? init->err : init.error().message()));

    // A port that was free a moment ago may be taken by the time the server
    // binds it; try a few.
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = freePort();
        auto started = as(
            {m_bin + "/pg_ctl", "-D", data, "-l", m_dir + "/server.log", "-w", "-t", "60", "-o",
             "-p " + std::to_string(m_port) + " -k " + m_dir + " -c listen_addresses=127.0.0.1 -c fsync=off", "start"});
        if (started && started->success()) {
            m_started = true;
            return true;
        }
    }
    auto log = util::readFile(m_dir + "/server.log");
    return failWith("pg_ctl start failed: " + (log ? *log : std::string()));
}

std::string PostgresServer::connectionString(const std::string& password, const std::string& database) const {
    return "postgres://" + m_user + ":" + password + "@127.0.0.1:" + std::to_string(m_port) + "/" + database;
}

PostgresServer::~PostgresServer() {
    if (m_started) {
        std::vector<std::string> argv{m_bin + "/pg_ctl", "-D", m_dir + "/data", "-m", "immediate", "-w", "stop"};
        if (!m_runAs.empty()) argv.insert(argv.begin(), {"runuser", "-u", m_runAs, "--"});
        (void)run(argv);
    }
    if (m_dir.size() > 6) {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
}

}  // namespace testsupport
