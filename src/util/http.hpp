#pragma once
// The HTTP client every outside call goes through (libcurl underneath).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace util {

struct HttpRequest {
    std::string method = "GET";
    /// Sent as it stands: dot segments are not resolved, so values put into
    /// the path must be escaped with escapePathSegment.
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    /// Overall limit for connecting, sending and reading; 0 means none.
    long timeoutMs = 0;
};

struct HttpResponse {
    long status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

/// Sends the request and reads the answer. Fails only when no answer
/// arrives (connection refused, time limit, bad address) or the request is
/// refused before sending; the error reads like `Post "http://host/path":
/// <reason>` with the address's user information masked. Any status is a
/// success here, and a failure while reading the body (a connection cut
/// short, the time limit) keeps what was read.
///
/// Header names and values holding control characters (a CR/LF would add
/// headers of its own) are refused. Redirects (301, 302, 303, 307, 308) are
/// followed up to ten times within the one time limit; credential headers
/// (Authorization, Proxy-Authorization, X-API-Key, api-key, Cookie) go only
/// to the same scheme, host and port as the request, and a redirect from
/// https to http is refused.
Result<HttpResponse> httpDo(const HttpRequest& request);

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

/// One part of a multipart/form-data body.
struct FormPart {
    std::string name;
    std::string value;
    std::string fileName;     ///< non-empty: a file part
    std::string contentType;  ///< for file parts
};

/// Encodes parts as multipart/form-data (RFC 7578) with a fresh random
/// boundary; returns the body and the boundary.
std::pair<std::string, std::string> encodeMultipart(const std::vector<FormPart>& parts);

}  // namespace util
