/*
 * Supports tests that run the built binary. TempDir makes a mkdtemp directory and removes it on
 * destruction unless OAKHOLLOW_KEEP_TEMP is set. runProgram prefixes the command with env(1) so it
 * can clear, keep, unset or set variables. It then runs the command to completion through
 * util::runProcess, feeding input and capturing both streams. runOakhollow puts the built binary
 * in front of the arguments. freePort and waitForHttp help tests that start a local server.
 */
#include "support/e2e.hpp"

#include <filesystem>
#include <system_error>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <curl/curl.h>

#include "util/files.hpp"
#include "util/process.hpp"
#include "util/strings.hpp"

extern char** environ;

namespace testsupport {

namespace {
void removeAll(const std::string& path) {
    // The length guard also covers an empty path left by a failed mkdtemp. The error_code overload
    // reports failures instead of throwing.
    if (path.size() < 6) return;  // never anything like "/" or "/tmp"
    // Best effort: a test that left something it cannot remove must not
    // fail in a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// Names always kept from the outer environment when a test asks for a clean one.
bool keptInCleanEnv(const std::string& name) {
    // HOME appears here, but options.env can still override it, because runProgram skips a kept
    // name that options.env sets.
    static const char* kept[] = {"PATH",
                                 "HOME",
                                 "NODE_EXTRA_CA_CERTS",
                                 "SSL_CERT_FILE",
                                 "SSL_CERT_DIR",
                                 "http_proxy",
                                 "https_proxy",
                                 "HTTP_PROXY",
                                 "HTTPS_PROXY",
                                 "no_proxy",
                                 "NO_PROXY",
                                 "npm_config_cache",
                                 "OAKHOLLOW_TEST_CACHE",
                                 "OAKHOLLOW_NODE22_BIN",
                                 "LANG",
                                 "TMPDIR",
                                 "USER",
                                 "TERM"};
    for (auto* k : kept) {
        if (name == k) return true;
    }
    return false;
}
}  // namespace

TempDir::TempDir() {
    std::string tmpl = "/tmp/oakhollow-test-XXXXXX";
    // mkdtemp rewrites the template in place, so it needs a writable, NUL-terminated buffer rather
    // than a std::string's const data.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    char* made = ::mkdtemp(buf.data());
    // On failure the path is empty, so path() returns "" and the destructor removes nothing.
    m_path = made ? made : "";
}

TempDir::~TempDir() {
    if (!std::getenv("OAKHOLLOW_KEEP_TEMP")) removeAll(m_path);
}

void TempDir::write(const std::string& relative, const std::string& content) const {
    // Failures to create directories or write the file are ignored; a test notices them by reading
    // the file back.
    std::string full = util::joinPath(m_path, relative);
    (void)util::mkdirAll(util::dirName(full));
    (void)util::writeFileAtomic(full, content);
}

std::string TempDir::read(const std::string& relative) const {
    auto content = util::readFile(util::joinPath(m_path, relative));
    return content ? *content : "";
}

bool TempDir::exists(const std::string& relative) const {
    return util::pathExists(util::joinPath(m_path, relative));
}

std::string oakhollowBinary() {
    // Both values are fixed when the test binary is built.
    return OAKHOLLOW_BINARY;
}
std::string sourceDir() {
    return OAKHOLLOW_SOURCE_DIR;
}

RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options) {
    // The runner appends to the inherited environment, so removals are done
    // by running through env(1) with -u / -i.
    std::vector<std::string> full;
    full.push_back("env");
    if (options.cleanEnv) {
        full.push_back("-i");
        // Under -i, each inherited variable with a kept name is passed on as NAME=value, unless
        // options.env sets the same name, so that name appears once. options.unset is not applied
        // here, since -i already drops everything else.
        for (char** e = environ; e && *e; ++e) {
            std::string entry(*e);
            // An entry without '=' is taken whole as the name.
            std::string name = entry.substr(0, entry.find('='));
            if (keptInCleanEnv(name) && !options.env.count(name)) full.push_back(entry);
        }
    } else {
        for (auto& name : options.unset) {
            full.push_back("-u");
            full.push_back(name);
        }
    }
    // The assignments go after the -i or -u options and before the program, which is the order env
    // requires.
    for (auto& [k, v] : options.env) full.push_back(k + "=" + v);
    full.insert(full.end(), argv.begin(), argv.end());

    util::Invocation invocation;
    invocation.argv = full;
    invocation.dir = options.dir;
    invocation.in = util::Stream::Feed;
    invocation.input = options.input;
    invocation.out = util::Stream::Capture;
    invocation.err = util::Stream::Capture;
    RunResult r;
    auto result = util::runProcess(invocation);
    // When the process cannot be run, exitCode stays -1 and err holds the error message.
    if (!result) {
        r.err = result.error().message();
        return r;
    }
    r.exitCode = result->exitCode;
    r.out = result->out;
    r.err = result->err;
    return r;
}

RunResult runOakhollow(const std::vector<std::string>& args, const RunOptions& options) {
    std::vector<std::string> argv{oakhollowBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv, options);
}

std::string node22Bin() {
    const char* bin = std::getenv("OAKHOLLOW_NODE22_BIN");
    return bin ? bin : "";
}

std::string pathWithNode22() {
    const char* path = std::getenv("PATH");
    // Without PATH it falls back to /usr/bin:/bin. For example, bin /opt/n22/bin and PATH /usr/bin
    // give "/opt/n22/bin:/usr/bin".
    std::string rest = path ? path : "/usr/bin:/bin";
    std::string bin = node22Bin();
    return bin.empty() ? rest : bin + ":" + rest;
}

int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose, and getsockname reads the choice back. The socket is closed
    // before returning, so another process may take the port. Returns 0 when bind fails.
    addr.sin_port = 0;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

int waitForHttp(int port, const std::string& path, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    long status = 0;
    // Each attempt uses a fresh handle with a 2 s limit, and the callback discards the body. Any
    // completed transfer returns its status at once, even 404 or 500; only transport failures are
    // retried, every 100 ms.
    while (std::chrono::steady_clock::now() < deadline) {
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 2000L);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(
            curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
        if (curl_easy_perform(curl) == CURLE_OK) {
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            curl_easy_cleanup(curl);
            return static_cast<int>(status);
        }
        curl_easy_cleanup(curl);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}

}  // namespace testsupport
