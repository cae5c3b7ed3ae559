#include "util/http.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include <curl/curl.h>

#include "util/strings.hpp"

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

/// Owns a multipart body built on an easy handle.
class MimeBody {
public:
    explicit MimeBody(CURL* handle) : m_mime(curl_mime_init(handle)) {}
    ~MimeBody() {
        if (m_mime != nullptr) curl_mime_free(m_mime);
    }
    MimeBody(const MimeBody&) = delete;
    MimeBody& operator=(const MimeBody&) = delete;
    /// Adds the parts in order; false when curl refuses one.
    bool add(const std::vector<FormPart>& parts) {
        if (m_mime == nullptr) return false;
        for (const FormPart& part : parts) {
            curl_mimepart* added = curl_mime_addpart(m_mime);
            if (added == nullptr || curl_mime_name(added, part.name.c_str()) != CURLE_OK ||
                curl_mime_data(added, part.value.data(), part.value.size()) != CURLE_OK) {
                return false;
            }
            if (!part.fileName.empty()) {
                const std::string type = part.contentType.empty() ? "application/octet-stream" : part.contentType;
                if (curl_mime_filename(added, part.fileName.c_str()) != CURLE_OK ||
                    curl_mime_type(added, type.c_str()) != CURLE_OK) {
                    return false;
                }
            }
        }
        return true;
    }
    curl_mime* get() const { return m_mime; }

private:
    curl_mime* m_mime = nullptr;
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

std::string requestError(const std::string& method, const std::string& url, const std::string& reason) {
    return titleCase(method.empty() ? "GET" : method) + " \"" + redactURL(url) + "\": " + reason;
}

// "timed out: no complete answer from <host> within 60 s (...)".
std::string timeoutReason(const std::string& url, long limitMs) {
    std::string host = url;
    if (auto scheme = host.find("://"); scheme != std::string::npos) host.erase(0, scheme + 3);
    host = host.substr(0, host.find_first_of("/?#"));
    if (auto at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
    std::string limit = limitMs % 1000 == 0 ? std::to_string(limitMs / 1000) + " s" : std::to_string(limitMs) + " ms";
    return std::string(kTimedOut) + ": no complete answer from " + printable(host) + " within " + limit + " (" +
           kHttpTimeoutEnv + " sets the limit in seconds)";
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

/// "32 MiB" for whole mebibytes, else a byte count.
std::string sizeText(std::size_t bytes) {
    if (bytes >= (std::size_t{1} << 20) && bytes % (std::size_t{1} << 20) == 0) {
        return std::to_string(bytes >> 20) + " MiB";
    }
    return std::to_string(bytes) + " bytes";
}

/// The time limit kHttpTimeoutEnv sets in milliseconds, 0 when unset.
Result<long> timeoutFromEnvironment() {
    const char* value = std::getenv(kHttpTimeoutEnv);
    if (value == nullptr || *value == '\0') return 0L;
    char* end = nullptr;
    errno = 0;
    const double seconds = std::strtod(value, &end);
    // A day is far beyond any answer worth waiting for; above it (or not a
    // number at all) the setting is a mistake, not a wish.
    if (end == value || *end != '\0' || errno != 0 || !(seconds > 0) || seconds > 86400) {
        return fail(std::string("invalid ") + kHttpTimeoutEnv + " " + quote(value) +
                    ": use a number of seconds such as 30 or 0.5");
    }
    return std::max(1L, static_cast<long>(seconds * 1000));
}

/// The body being read and its cap.
struct BodySink {
    std::string body;
    std::size_t cap = kDefaultMaxAnswerBytes;
    bool overCap = false;
};

size_t writeBody(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const std::size_t n = size * count;
    if (sink->body.size() + n > sink->cap) {
        // Returning less than given makes curl stop reading.
        sink->overCap = true;
        return 0;
    }
    sink->body.append(data, n);
    return n;
}

/// What the header callback learns about the answer being read.
struct HeaderState {
    std::vector<std::pair<std::string, std::string>> headers;
    /// True once the blank line after a final (non-1xx) status arrived: from
    /// then on only the body is missing.
    bool complete = false;
    long status = 0;
};

size_t writeHeader(char* data, size_t size, size_t count, void* user) {
    auto* state = static_cast<HeaderState*>(user);
    std::string line(data, size * count);
    // A new status line starts the headers of the next answer (100
    // Continue): only the final answer's headers are kept.
    if (line.rfind("HTTP/", 0) == 0) {
        state->headers.clear();
        state->complete = false;
        auto space = line.find(' ');
        state->status = space == std::string::npos ? 0 : std::strtol(line.c_str() + space + 1, nullptr, 10);
        return size * count;
    }
    if (line == "\r\n" || line == "\n") {
        state->complete = state->status >= 200;
        return size * count;
    }
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        state->headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return size * count;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

bool hasHeader(const Headers& headers, const std::string& name) {
    for (const auto& header : headers) {
        if (equalsIgnoreCase(header.first, name)) return true;
    }
    return false;
}

/// Headers that carry a credential: they go only to the origin the caller
/// addressed.
bool isCredentialHeader(const std::string& name) {
    for (const char* credential : {"Authorization", "X-API-Key", "api-key", "Cookie", "Proxy-Authorization"}) {
        if (equalsIgnoreCase(name, credential)) return true;
    }
    return false;
}

/// A reason to refuse a header before anything is sent: curl would pass a
/// CR/LF in a value (from a key in the environment or a cloned project's
/// file) straight into the request, where it starts headers of its own.
std::string invalidHeader(const std::pair<std::string, std::string>& header) {
    static const std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
    if (header.first.empty()) return "empty header name";
    for (unsigned char c : header.first) {
        if (c <= 0x20 || c >= 0x7f || kSeparators.find(static_cast<char>(c)) != std::string_view::npos) {
            return "invalid header name " + quote(header.first);
        }
    }
    for (unsigned char c : header.second) {
        // The value is never shown: it may be a key.
        if (c < 0x20 || c == 0x7f) {
            return "invalid value for header \"" + header.first + "\": control characters are not allowed";
        }
    }
    return "";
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

/// One request and its answer, without following redirects.
struct Exchange {
    CURLcode code = CURLE_OK;
    std::string reason;  ///< curl's description of a failure
    HeaderState head;
    BodySink sink;
    std::string location;  ///< the absolute redirect target, when the answer names one
};

Exchange perform(CURL* h, const std::string& url, const std::string& method, const Headers& requestHeaders,
                 const std::string* body, const std::vector<FormPart>* form, long timeoutMs,
                 std::size_t maxAnswerBytes) {
    Exchange out;
    out.sink.cap = maxAnswerBytes;
    char errorBuffer[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Redirects are followed by httpDo itself, which decides per hop which
    // headers may go along.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Paths are sent as written: "a/../b" built from a user's value must not
    // turn into "b".
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    // Proxy variables are honoured, but never for the loopback address: a
    // local server (a test stand-in, a dev proxy) is always reached directly.
    std::string noProxy = loopbackNoProxy();
    curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &out.sink);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, writeHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &out.head);
    // A proxy's "200 Connection established" is no answer of the server.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);

    MimeBody mime(h);
    const bool sendsForm = form != nullptr && !form->empty();
    bool sendsBody = body != nullptr && (!body->empty() || method == "POST" || method == "PUT" || method == "PATCH");
    if (sendsForm) {
        if (!mime.add(*form)) {
            out.code = CURLE_OUT_OF_MEMORY;
            out.reason = "cannot build the form";
            return out;
        }
        curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
        if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (sendsBody) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
        if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    HeaderList headers;
    for (const auto& header : requestHeaders) {
        if (!headers.append(header.first + ": " + header.second)) {
            out.code = CURLE_OUT_OF_MEMORY;
            out.reason = "out of memory";
            return out;
        }
    }
    // curl would add a form Content-Type to every body and ask large bodies
    // to wait for "100 Continue"; send exactly the headers we were given.
    if (sendsBody && !sendsForm && !hasHeader(requestHeaders, "Content-Type")) headers.append("Content-Type:");
    if (!hasHeader(requestHeaders, "Expect")) headers.append("Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    out.code = curl_easy_perform(h);
    if (out.code != CURLE_OK) {
        out.reason = errorBuffer[0] != '\0' ? std::string(errorBuffer) : curl_easy_strerror(out.code);
    }
    if (out.code == CURLE_OK || out.head.complete) {
        // The server's own status; 0 when only a proxy answered.
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        out.head.status = status;
        if (status == 0) out.head.complete = false;
        char* location = nullptr;
        if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
            out.location = location;
        }
    }
    return out;
}

/// Scheme, host and port of an absolute address, as curl reads it.
struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
};

bool parseOrigin(const std::string& url, Origin& out) {
    CURLU* handle = curl_url();
    if (handle == nullptr) return false;
    bool ok = curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    auto part = [&](CURLUPart what, unsigned int flags, std::string& into) {
        char* text = nullptr;
        if (!ok || curl_url_get(handle, what, &text, flags) != CURLUE_OK) {
            ok = false;
            return;
        }
        into = text;
        curl_free(text);
        for (char& c : into) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    };
    part(CURLUPART_SCHEME, 0, out.scheme);
    part(CURLUPART_HOST, 0, out.host);
    part(CURLUPART_PORT, CURLU_DEFAULT_PORT, out.port);
    curl_url_cleanup(handle);
    return ok;
}

bool isRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

constexpr int kMaxRedirects = 10;

}  // namespace

RedirectRule redirectRule(const std::string& from, const std::string& to) {
    ensureGlobalInit();
    Origin a;
    Origin b;
    if (!parseOrigin(from, a) || !parseOrigin(to, b)) return RedirectRule::Refuse;
    if (a.scheme == "https" && b.scheme != "https") return RedirectRule::Refuse;
    if (a.scheme == b.scheme && a.host == b.host && a.port == b.port) return RedirectRule::KeepCredentials;
    return RedirectRule::DropCredentials;
}

std::string redactURL(std::string_view url) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    std::size_t start = scheme + 3;
    std::size_t end = url.find_first_of("/?#", start);
    std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        at += start;
    } else {
        // A password holding '/', '?' or '#' ends the authority early for a
        // parser; when what follows "user:" is no port, mask up to the last
        // '@' so no piece of such a password shows.
        auto colon = authority.find(':');
        if (colon == std::string_view::npos) return std::string(url);
        std::string_view afterColon = authority.substr(colon + 1);
        bool port = !afterColon.empty() && afterColon.find_first_not_of("0123456789") == std::string_view::npos;
        at = url.rfind('@');
        if (port || afterColon.empty() || at == std::string_view::npos || at < start) return std::string(url);
    }
    return std::string(url.substr(0, start)) + "***" + std::string(url.substr(at));
}

namespace {

// A segment of only dots would read as "." or ".." to a server that
// resolves paths, so its dots are encoded too.
std::string percentEscape(std::string_view value) {
    bool dotsOnly = !value.empty() && value.find_first_not_of('.') == std::string_view::npos;
    if (dotsOnly) return repeat("%2E", value.size());
    return percentEncode(value);
}

}  // namespace

std::string escapePathSegment(std::string_view value) {
    return percentEscape(value);
}

bool isTimeout(const Error& error) {
    return error.root().message().find(std::string("\": ") + kTimedOut + ": ") != std::string::npos;
}

std::string bodyExcerpt(std::string_view body) {
    std::string_view text = body;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    if (text.size() <= kBodyExcerptBytes) return printable(text);
    std::size_t cut = kBodyExcerptBytes;
    // Never cut a UTF-8 sequence in half.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
    return printable(text.substr(0, cut)) + " … (" + std::to_string(body.size()) + " bytes)";
}

std::string escapeQueryValue(std::string_view value) {
    return percentEscape(value);
}

Result<HttpResponse> httpDo(const HttpRequest& request) {
    ensureGlobalInit();
    const std::string originalMethod = request.method.empty() ? std::string("GET") : request.method;
    for (const auto& header : request.headers) {
        std::string problem = invalidHeader(header);
        if (!problem.empty()) return fail(requestError(originalMethod, request.url, problem));
    }

    CurlHandle curl;
    if (curl.handle == nullptr) return fail(requestError(originalMethod, request.url, "cannot create HTTP handle"));

    std::string url = request.url;
    std::string method = originalMethod;
    Headers headers = request.headers;
    const std::string* body = &request.body;
    const std::vector<FormPart>* form = &request.form;
    bool credentialsDropped = false;
    auto overridden = timeoutFromEnvironment();
    if (!overridden) return fail(requestError(originalMethod, request.url, overridden.error().message()));
    const long limit = *overridden > 0         ? *overridden
                       : request.timeoutMs > 0 ? request.timeoutMs
                                               : kDefaultHttpTimeoutMs;
    // The time limit covers the whole call, redirects included.
    const auto start = std::chrono::steady_clock::now();
    for (int hops = 0;; ++hops) {
        long timeoutMs = 0;
        {
            auto spent =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            timeoutMs = limit - static_cast<long>(spent.count());
            if (timeoutMs <= 0) return fail(requestError(originalMethod, url, timeoutReason(url, limit)));
        }
        curl_easy_reset(curl.handle);
        const std::size_t cap = request.maxAnswerBytes > 0 ? request.maxAnswerBytes : kDefaultMaxAnswerBytes;
        Exchange exchange = perform(curl.handle, url, method, headers, body, form, timeoutMs, cap);
        if (exchange.sink.overCap) {
            return fail(requestError(originalMethod, url, "answer larger than " + sizeText(cap)));
        }
        // Once the answer's headers are in, a failure while reading the body
        // keeps what was read: the server has acted on the request, and
        // failing here would make a caller repeat it.
        // A server that stalls is a time-out, whether or not its headers
        // came: half an answer read as a whole one would be misread (a cut
        // JSON body, an empty error) and hide that the limit was reached.
        if (exchange.code == CURLE_OPERATION_TIMEDOUT) {
            return fail(requestError(originalMethod, url, timeoutReason(url, limit)));
        }
        if (exchange.code != CURLE_OK && !exchange.head.complete) {
            return fail(requestError(originalMethod, url, exchange.reason));
        }
        if (!isRedirect(exchange.head.status) || exchange.location.empty()) {
            HttpResponse response;
            response.status = exchange.head.status;
            response.body = std::move(exchange.sink.body);
            response.headers = std::move(exchange.head.headers);
            response.credentialsDropped = credentialsDropped;
            return response;
        }
        if (hops == kMaxRedirects) {
            return fail(
                requestError(originalMethod, url, "stopped after " + std::to_string(kMaxRedirects) + " redirects"));
        }
        switch (redirectRule(url, exchange.location)) {
            case RedirectRule::Refuse: {
                bool downgrade =
                    startsWith(toLower(url), "https://") && startsWith(toLower(exchange.location), "http://");
                return fail(
                    requestError(originalMethod, url,
                                 std::string(downgrade ? "refused a redirect from https to http: "
                                                       : "refused a redirect to an address that does not parse: ") +
                                     redactURL(exchange.location)));
            }
            case RedirectRule::DropCredentials: {
                Headers kept;
                for (auto& header : headers) {
                    if (isCredentialHeader(header.first)) {
                        credentialsDropped = true;
                    } else {
                        kept.push_back(std::move(header));
                    }
                }
                headers = std::move(kept);
                break;
            }
            case RedirectRule::KeepCredentials: break;
        }
        // 301, 302 and 303 turn a request with a body into a GET without
        // one; 307 and 308 repeat it as it was.
        long status = exchange.head.status;
        if ((status == 301 || status == 302 || status == 303) && method != "GET" && method != "HEAD") {
            method = "GET";
            body = nullptr;
            form = nullptr;
            Headers kept;
            for (auto& header : headers) {
                if (!equalsIgnoreCase(header.first, "Content-Type")) kept.push_back(std::move(header));
            }
            headers = std::move(kept);
        }
        url = std::move(exchange.location);
    }
}

}  // namespace util
