// A blocking HTTP POST of a JSON body (libcurl underneath).
// Pure C++: callable without the interpreter lock held.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace qv::core {

struct HttpResponse {
    enum class Outcome {
        ok,              // a complete response arrived (any status)
        refused,         // connection refused / host unreachable / DNS failure
        timed_out,       // no connection or no data within the time-out
        transport,       // any other transport failure (reset mid-body, bad URL, ...)
        too_large,       // the body passed the size cap
        no_memory,       // an allocation failed (nothing else is filled in)
    };
    Outcome outcome = Outcome::transport;
    long status = 0;                 // HTTP status code when outcome == ok
    std::string reason;              // reason phrase of the status line ("Not Found")
    std::vector<std::pair<std::string, std::string>> headers;  // response headers in order
    std::string body;                // response body bytes
    int os_errno = 0;                // errno of a failed connect, 0 when unknown
    std::string error;               // human-readable description of a failure
};

struct HttpRequest {
    std::string url;
    std::string body;                // sent as is, Content-Type: application/json
    double timeout_s = 120.0;        // bound on connecting and on each silence while receiving
    std::size_t max_body = 256u << 20;  // larger responses end with Outcome::too_large
};

// One POST, no retries, no connection kept afterwards. The only header set on
// top of what HTTP needs (Host, Content-Length) is Content-Type: application/json.
// A response whose Content-Length is malformed, too large for a 63-bit count,
// or given twice with different values is refused (Outcome::transport).
// Throws nothing: it runs with the interpreter lock released.
HttpResponse http_post_json(const HttpRequest& req) noexcept;

}  // namespace qv::core
