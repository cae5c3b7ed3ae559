#pragma once
// The HTTP client every outside call goes through (libcurl underneath).

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace util {

/// The time limit of a request that names none: long enough for a slow
/// platform call, short enough that a server that never answers cannot
/// hold a command forever.
constexpr long kDefaultHttpTimeoutMs = 60'000;
/// The largest answer body read by default; a bigger one fails the call
/// ("answer larger than 32 MiB") instead of filling memory.
constexpr std::size_t kDefaultMaxAnswerBytes = std::size_t{32} << 20;
/// The most of a body an error text quotes (bodyExcerpt).
constexpr std::size_t kBodyExcerptBytes = 300;

/// The environment variable that replaces every request's time limit, in
/// seconds (a positive decimal number such as "2" or "0.5"): for a slow
/// network, and for tests of a server that never answers. A value that is
/// not such a number fails each request that would use it.
constexpr const char* kHttpTimeoutEnv = "OAKHOLLOW_HTTP_TIMEOUT";

/// One part of a multipart/form-data body.
struct FormPart {
    std::string name;
    std::string value;
    std::string fileName;     ///< non-empty: a file part
    std::string contentType;  ///< a file part's type; application/octet-stream when empty
};

struct HttpRequest {
    std::string method = "GET";
    /// Sent as it stands: dot segments are not resolved, so values put into
    /// the path must be escaped with escapePathSegment.
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    /// When not empty, the body is these parts as multipart/form-data
    /// (libcurl writes it, with its own boundary and Content-Type), and
    /// `body` is not sent.
    std::vector<FormPart> form;
    /// Overall limit for connecting, sending and reading; 0 or less means
    /// kDefaultHttpTimeoutMs (there is always a limit). kHttpTimeoutEnv,
    /// when set, takes its place.
    long timeoutMs = kDefaultHttpTimeoutMs;
    /// The largest answer body accepted; 0 means kDefaultMaxAnswerBytes.
    std::size_t maxAnswerBytes = kDefaultMaxAnswerBytes;
};

struct HttpResponse {
    long status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    /// True when a redirect led to another origin, so the answer came from
    /// a server that was not sent the request's credential headers.
    bool credentialsDropped = false;
};

/// Sends the request and reads the answer. Fails only when no answer
/// arrives (connection refused, time limit, bad address) or the request is
/// refused before sending; the error reads like `Post "http://host/path":
/// <reason>` with the address's user information masked. Any status is a
/// success here, and a failure while reading the body (a connection cut
/// short) keeps what was read; reaching the time limit always fails, naming
/// the host and the limit, even when the headers had arrived. An answer body above the
/// request's maxAnswerBytes fails the call ("answer larger than N bytes").
///
/// Header names and values holding control characters (a CR/LF would add
/// headers of its own) are refused. Redirects (301, 302, 303, 307, 308) are
/// followed up to ten times within the one time limit; credential headers
/// (Authorization, Proxy-Authorization, X-API-Key, api-key, Cookie) go only
/// to the same scheme, host and port as the request, and a redirect from
/// https to http is refused.
Result<HttpResponse> httpDo(const HttpRequest& request);

/// What a call that reached its time limit says after its address:
/// "timed out: no complete answer from <host> within <limit> (...)".
constexpr const char* kTimedOut = "timed out";

/// True when error (or the error it wraps) is httpDo's time-out, so a
/// caller that asked the server to create something can say that it may
/// or may not exist now.
bool isTimeout(const Error& error);

/// At most kBodyExcerptBytes of an answer body, for an error text: trimmed,
/// control characters escaped (util::printable), and " … (N bytes)" added
/// when cut, so a hostile or huge body is never printed whole.
std::string bodyExcerpt(std::string_view body);

/// What a redirect from one address to another may carry.
enum class RedirectRule {
    KeepCredentials,  ///< same scheme, host and port
    DropCredentials,  ///< another origin
    Refuse,           ///< https to http, or an address that does not parse
};

/// How httpDo treats a redirect from `from` to `to` (both absolute).
RedirectRule redirectRule(const std::string& from, const std::string& to);

/// url with its user information ("user:password@") replaced by "***@",
/// for every message that shows an address. Other addresses come back unchanged.
std::string redactURL(std::string_view url);

/// value percent-encoded to stand as one path segment: everything but
/// letters, digits and "-._~" is escaped, and a segment of dots alone ("."
/// or "..") has its dots escaped so no server resolves it against the path.
std::string escapePathSegment(std::string_view value);

/// value percent-encoded to stand as one query value (same rules).
std::string escapeQueryValue(std::string_view value);

}  // namespace util
