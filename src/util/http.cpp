#include "util/http.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>

#include <curl/curl.h>

namespace util {

namespace {

/// Owns one easy handle.
struct CurlHandle {
    CURL* handle = nullptr;
    CurlHandle() : handle(curl_easy_init()) {}
    ~CurlHandle() {
        if (handle != nullptr) curl_easy_cleanup(handle);
    }
    CurlHandle(const CurlHandle&) = delete;
    CurlHandle& operator=(const CurlHandle&) = delete;
};

/// Owns a header list; append keeps the list valid when curl refuses an item.
class HeaderList {
public:
    HeaderList() = default;
    ~HeaderList() {
        if (m_list != nullptr) curl_slist_free_all(m_list);
    }
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    bool append(const std::string& line) {
        curl_slist* next = curl_slist_append(m_list, line.c_str());
        if (next == nullptr) return false;
        m_list = next;
        return true;
    }
    curl_slist* get() const { return m_list; }

private:
    curl_slist* m_list = nullptr;
};

void ensureGlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

/// "POST" -> "Post", the way Go names the method in its client errors.
std::string titleCase(const std::string& method) {
    std::string out;
    out.reserve(method.size());
    for (std::size_t i = 0; i < method.size(); ++i) {
        auto c = static_cast<unsigned char>(method[i]);
        out += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
    }
    return out;
}

std::string requestError(const HttpRequest& request, const std::string& reason) {
    return titleCase(request.method) + " \"" + request.url + "\": " + reason;
}

bool equalsIgnoreCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

std::string trimSpace(const std::string& s) {
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

size_t writeBody(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    body->append(data, size * count);
    return size * count;
}

size_t writeHeader(char* data, size_t size, size_t count, void* user) {
    auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
    std::string line(data, size * count);
    // A new status line starts the headers of the next answer (redirects,
    // 100 Continue): only the final answer's headers are kept.
    if (line.rfind("HTTP/", 0) == 0) {
        headers->clear();
        return size * count;
    }
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        headers->emplace_back(trimSpace(line.substr(0, colon)), trimSpace(line.substr(colon + 1)));
    }
    return size * count;
}

bool hasHeader(const HttpRequest& request, const std::string& name) {
    for (const auto& header : request.headers) {
        if (equalsIgnoreCase(header.first, name)) return true;
    }
    return false;
}

/// The user's NO_PROXY list with the loopback names added.
std::string loopbackNoProxy() {
    const char* user = std::getenv("NO_PROXY");
    if (user == nullptr || user[0] == '\0') user = std::getenv("no_proxy");
    std::string list = user != nullptr ? user : "";
    if (list == "*") return list;
    if (!list.empty()) list += ",";
    return list + "localhost,127.0.0.1,::1";
}

}  // namespace

Result<HttpResponse> httpDo(const HttpRequest& request) {
    ensureGlobalInit();
    CurlHandle curl;
    if (curl.handle == nullptr) return fail(requestError(request, "cannot create HTTP handle"));
    CURL* h = curl.handle;

    HttpResponse response;
    char errorBuffer[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    // Proxy variables are honoured, but never for the loopback address: a
    // local server (a test stand-in, a dev proxy) is always reached directly.
    std::string noProxy = loopbackNoProxy();
    curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, writeHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);
    if (request.timeoutMs > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, request.timeoutMs);

    const std::string& method = request.method.empty() ? std::string("GET") : request.method;
    bool sendsBody = !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    if (sendsBody) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    HeaderList headers;
    for (const auto& header : request.headers) {
        if (!headers.append(header.first + ": " + header.second)) {
            return fail(requestError(request, "out of memory"));
        }
    }
    // curl would add a form Content-Type to every body and ask large bodies
    // to wait for "100 Continue"; send exactly the headers we were given.
    if (sendsBody && !hasHeader(request, "Content-Type")) headers.append("Content-Type:");
    if (!hasHeader(request, "Expect")) headers.append("Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
        std::string reason = errorBuffer[0] != '\0' ? std::string(errorBuffer) : curl_easy_strerror(code);
        return fail(requestError(request, reason));
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

namespace {

/// Backslash-escapes quotes and backslashes in a header parameter, as Go's
/// multipart writer does.
std::string escapeQuotes(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::string randomBoundary() {
    std::random_device device;  // /dev/urandom (or the CPU's generator) on Linux
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(60);
    while (out.size() < 60) {
        unsigned int word = device();
        for (int i = 0; i < 8 && out.size() < 60; ++i) {
            out += kHex[word & 0xF];
            word >>= 4;
        }
    }
    return out;
}

}  // namespace

std::pair<std::string, std::string> encodeMultipart(const std::vector<FormPart>& parts) {
    std::string boundary = randomBoundary();
    std::string body;
    for (const auto& part : parts) {
        body += "--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + escapeQuotes(part.name) + "\"";
        if (!part.fileName.empty()) {
            body += "; filename=\"" + escapeQuotes(part.fileName) + "\"\r\n";
            body += "Content-Type: " +
                    (part.contentType.empty() ? std::string("application/octet-stream") : part.contentType);
        } else if (!part.contentType.empty()) {
            body += "\r\nContent-Type: " + part.contentType;
        }
        body += "\r\n\r\n";
        body += part.value;
        body += "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return {body, boundary};
}

}  // namespace util
