#pragma once
// The HTTP client every outside call goes through (libcurl underneath).

#include <string>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace util {

struct HttpRequest {
    std::string method = "GET";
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

/// Sends the request and reads the whole answer. Fails only when no answer
/// arrives (connection refused, time limit, bad address); the error reads
/// like `Post "http://host/path": <reason>`. Any status is a success here.
Result<HttpResponse> httpDo(const HttpRequest& request);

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
