/*
 * Tests http_post_json against a LoopbackServer in three parameterised suites and one plain test.
 * Responses checks that complete replies parse into status, reason, headers and body. Requests
 * parses the bytes the server received and checks the request line, the exact header set and the
 * body. Failures checks the outcome class, a zero status, the error text prefix and os_errno. Each
 * case starts its own server with a fixed reply, and received() joins that server's thread before
 * the request is inspected.
 */
#include "core/http.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "loopback_server.hpp"

namespace {

using qv::core::HttpRequest;
using qv::core::HttpResponse;
using qv::test::LoopbackServer;
using qv::test::Reply;
using Outcome = HttpResponse::Outcome;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Defaults are a "{}" body, a 5 s timeout and a body cap of 1u << 20 = 1048576 bytes.
HttpResponse post(const std::string& url, std::string body = "{}", double timeout_s = 5.0,
                  std::size_t max_body = 1u << 20) {
    HttpRequest req;
    req.url = url;
    req.body = std::move(body);
    req.timeout_s = timeout_s;
    req.max_body = max_body;
    return qv::core::http_post_json(req);
}

// Outcomes are compared by name so that failure messages print readable text rather than enum
// numbers.
const char* outcome_name(Outcome o) {
    switch (o) {
    case Outcome::ok: return "ok";
    case Outcome::refused: return "refused";
    case Outcome::timed_out: return "timed_out";
    case Outcome::transport: return "transport";
    case Outcome::too_large: return "too_large";
    case Outcome::no_memory: return "no_memory";
    }
    // Reached only for a value outside the listed enumerators.
    return "?";
}

// ---- complete responses -------------------------------------------------

struct ResponseCase {
    const char* name;
    std::string raw;
    long status;
    std::string reason;
    Headers headers;
    std::string body;
    // Only body_exactly_at_cap lowers this cap, to 10, which equals its body length; that case
    // shows a body exactly at the cap is still ok.
    std::size_t max_body = 1u << 20;
};

class Responses : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(Responses, StatusReasonHeadersAndBodyArriveAsSent) {
    const ResponseCase& c = GetParam();
    LoopbackServer server(Reply{c.raw});
    const HttpResponse r = post(server.url("/completion"), "{}", 5.0, c.max_body);
    // ASSERT ends the case when the outcome is not ok, since the other fields are meaningless
    // then; r.error is printed.
    ASSERT_EQ(outcome_name(r.outcome), std::string("ok")) << r.error;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.reason, c.reason);
    // Headers are compared as an ordered list. Order and duplicates are kept, values lose
    // surrounding blanks ("   padded value  " becomes "padded value"), and the 100 Continue
    // response's headers are absent.
    EXPECT_EQ(r.headers, c.headers);
    EXPECT_EQ(r.body, c.body);
    EXPECT_TRUE(r.error.empty()) << r.error;
}

// The lambda makes each case's name the test-name suffix. The cases cover chunked decoding, a body
// read until close, a dropped interim response and repeated equal Content-Length values.
INSTANTIATE_TEST_SUITE_P(
    Loopback, Responses,
    ::testing::Values(
        ResponseCase{"json_200",
                     "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 16\r\n"
                     "X-Extra:   padded value  \r\n\r\n{\"content\": \"x\"}",
                     200, "OK",
                     {{"Content-Type", "application/json"}, {"Content-Length", "16"}, {"X-Extra", "padded value"}},
                     "{\"content\": \"x\"}"},
        ResponseCase{"server_error_keeps_body",
                     "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 12\r\n\r\nmodel failed",
                     500, "Internal Server Error", {{"Content-Length", "12"}}, "model failed"},
        ResponseCase{"redirect_is_not_followed",
                     "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n",
                     302, "Found", {{"Location", "/elsewhere"}, {"Content-Length", "0"}}, ""},
        ResponseCase{"chunked_body_is_decoded",
                     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n",
                     200, "OK", {{"Transfer-Encoding", "chunked"}}, "abcdefg"},
        ResponseCase{"body_until_close",
                     "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\nno such endpoint",
                     404, "Not Found", {{"Connection", "close"}}, "no such endpoint"},
        ResponseCase{"interim_response_is_dropped",
                     "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
                     201, "Created", {{"Content-Length", "2"}}, "ok"},
        ResponseCase{"body_exactly_at_cap",
                     "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789",
                     200, "OK", {{"Content-Length", "10"}}, "0123456789", 10},
        ResponseCase{"equal_content_lengths_are_one_length",
                     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2, 2\r\n\r\nok",
                     200, "OK", {{"Content-Length", "2"}, {"Content-Length", "2, 2"}}, "ok"},
        ResponseCase{"binary_body",
                     std::string("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n\0\xff\r\n", 43),
                     200, "OK", {{"Content-Length", "4"}}, std::string("\0\xff\r\n", 4)}),
    [](const ::testing::TestParamInfo<ResponseCase>& info) { return std::string(info.param.name); });

// ---- the request on the wire ----------------------------------------------

struct SentRequest {
    std::string request_line;
    Headers headers;
    std::string body;
};

// Each header line is split at its first colon, and the value starts at the first non-blank after
// it. pos always points at the CRLF that ends the previous line.
SentRequest parse_request(const std::string& raw) {
    SentRequest out;
    const auto head_end = raw.find("\r\n\r\n");
    EXPECT_NE(head_end, std::string::npos) << raw;
    std::size_t pos = raw.find("\r\n");
    out.request_line = raw.substr(0, pos);
    // When pos reaches head_end, that CRLF starts the blank line, so the loop ends. A request with
    // no headers never enters the loop.
    while (pos < head_end) {
        const std::size_t next = raw.find("\r\n", pos + 2);
        const std::string line = raw.substr(pos + 2, next - pos - 2);
        const auto colon = line.find(':');
        out.headers.emplace_back(line.substr(0, colon), line.substr(line.find_first_not_of(' ', colon + 1)));
        pos = next;
    }
    // Everything after the blank line is the body, whatever bytes it contains.
    out.body = raw.substr(head_end + 4);
    return out;
}

struct RequestCase {
    const char* name;
    std::string path;
    std::string body;
};

class Requests : public ::testing::TestWithParam<RequestCase> {};

TEST_P(Requests, OnlyHostContentTypeAndLengthAreSent) {
    const RequestCase& c = GetParam();
    LoopbackServer server(Reply{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
    const HttpResponse r = post(server.url(c.path), c.body);
    ASSERT_EQ(outcome_name(r.outcome), std::string("ok")) << r.error;

    const SentRequest sent = parse_request(server.received());
    EXPECT_EQ(sent.request_line, "POST " + c.path + " HTTP/1.1");
    Headers expected = {{"Host", "127.0.0.1:" + std::to_string(server.port())},
                        {"Content-Type", "application/json"},
                        {"Content-Length", std::to_string(c.body.size())}};
    Headers got = sent.headers;
    // Both sides are sorted, so header order is free. The count and exact values still must match,
    // so any extra header fails the case.
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
    EXPECT_EQ(sent.body, c.body);
}

// The cases show that a JSON escape in the body travels as written and that an empty body gives
// Content-Length 0. A query string stays in the request line, and NUL, CRLF and UTF-8 bytes pass
// unchanged. A 3u << 20 = 3145728-byte body goes out whole, though it exceeds the default response
// cap.
INSTANTIATE_TEST_SUITE_P(
    Loopback, Requests,
    ::testing::Values(
        RequestCase{"embedding", "/embedding", "{\"content\": \"search_query: caf\\u00e9\"}"},
        RequestCase{"empty_body", "/completion", ""},
        RequestCase{"query_string_kept", "/completion?slot=1", "{\"n_predict\": 24}"},
        RequestCase{"body_bytes_unchanged", "/x", std::string("a\0b\r\n\xc3\xa9", 7)},
        RequestCase{"large_body", "/embedding", std::string(3u << 20, 'q')}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

// ---- failures -------------------------------------------------------------

struct FailureCase {
    const char* name;
    std::optional<Reply> reply;   // no reply: nothing listens on the port
    std::string url;              // a path on the loopback port, or a whole URL
    double timeout_s;
    std::size_t max_body;
    Outcome outcome;
};

class Failures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(Failures, AreClassifiedAndNameTheUrl) {
    const FailureCase& c = GetParam();
    // The server is optional, so refused and bad-URL cases start none.
    std::optional<LoopbackServer> server;
    std::string url = c.url;
    if (c.reply) {
        server.emplace(*c.reply);
        url = server->url(c.url);
    } else if (c.url.front() == '/') {
        url = "http://127.0.0.1:" + std::to_string(qv::test::closed_port()) + c.url;
    }
    const HttpResponse r = post(url, "{\"content\": \"x\"}", c.timeout_s, c.max_body);
    EXPECT_EQ(outcome_name(r.outcome), std::string(outcome_name(c.outcome))) << r.error;
    EXPECT_EQ(r.status, 0);
    // rfind from position 0 returning 0 means the error starts with "POST <url>: ".
    EXPECT_EQ(r.error.rfind("POST " + url + ": ", 0), 0u) << r.error;
    // That prefix is url.size() + 7 characters, so this demands at least two characters of
    // explanation after it.
    EXPECT_GT(r.error.size(), url.size() + 8) << r.error;
    // Only a refusal carries an errno, and its number must also appear in the text as "(errno N)".
    if (c.outcome == Outcome::refused) {
        EXPECT_EQ(r.os_errno, ECONNREFUSED);
        EXPECT_NE(r.error.find("(errno " + std::to_string(ECONNREFUSED) + ")"), std::string::npos) << r.error;
    } else {
        EXPECT_EQ(r.os_errno, 0);
    }
}

// A head announcing 100 body bytes; the mid-body cases send only 10 of them and then hold, close
// or reset.
const std::string kHead100 = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";

// The silent cases use 0.3 s timeouts to keep them short. The over-cap cases use a cap of 10 with
// 11 plain bytes or 12 chunked bytes, and a 500 status is still too_large. The 63-bit case is one
// past the largest signed 64-bit value.
INSTANTIATE_TEST_SUITE_P(
    Loopback, Failures,
    ::testing::Values(
        FailureCase{"connection_refused", std::nullopt, "/embedding", 5.0, 1u << 20, Outcome::refused},
        FailureCase{"silent_server", Reply{"", Reply::Then::hold}, "/embedding", 0.3, 1u << 20,
                    Outcome::timed_out},
        FailureCase{"silence_mid_body", Reply{kHead100 + "0123456789", Reply::Then::hold}, "/embedding", 0.3,
                    1u << 20, Outcome::timed_out},
        FailureCase{"close_mid_body", Reply{kHead100 + "0123456789", Reply::Then::close}, "/embedding", 5.0,
                    1u << 20, Outcome::transport},
        FailureCase{"reset_mid_body", Reply{kHead100 + "0123456789", Reply::Then::reset}, "/embedding", 5.0,
                    1u << 20, Outcome::transport},
        FailureCase{"not_http", Reply{"hello there\r\n\r\n"}, "/embedding", 5.0, 1u << 20, Outcome::transport},
        FailureCase{"body_over_cap", Reply{"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n0123456789A"},
                    "/embedding", 5.0, 10, Outcome::too_large},
        FailureCase{"chunked_body_over_cap",
                    Reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n6\r\n6789AB\r\n0\r\n\r\n"},
                    "/embedding", 5.0, 10, Outcome::too_large},
        FailureCase{"error_status_over_cap",
                    Reply{"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 11\r\n\r\n0123456789A"},
                    "/embedding", 5.0, 10, Outcome::too_large},
        FailureCase{"two_content_lengths",
                    Reply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok"},
                    "/embedding", 5.0, 1u << 20, Outcome::transport},
        FailureCase{"content_length_list_differs", Reply{"HTTP/1.1 200 OK\r\nContent-Length: 2, 3\r\n\r\nok"},
                    "/embedding", 5.0, 1u << 20, Outcome::transport},
        FailureCase{"content_length_past_63_bits",
                    Reply{"HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\nok"},
                    "/embedding", 5.0, 1u << 20, Outcome::transport},
        FailureCase{"local_file_url", std::nullopt, "file:///etc/hostname", 5.0, 1u << 20, Outcome::transport},
        FailureCase{"malformed_url", std::nullopt, "http://[::1", 5.0, 1u << 20, Outcome::transport}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// The refusal says what was wrong with the response head.
TEST(ContentLength, RefusalNamesTheFault) {
    // Each pair is a header block and a piece of text the error must contain. For "2x" only the
    // header name is required.
    const std::pair<std::string, std::string> cases[] = {
        {"Content-Length: 2\r\nContent-Length: 3", "two different Content-Length values"},
        {"Content-Length: 99999999999999999999", "Content-Length too large"},
        {"Content-Length: 2x", "Content-Length"},
    };
    for (const auto& [head, why] : cases) {
        // A fresh server is needed for each case because one serves a single connection.
        LoopbackServer server(Reply{"HTTP/1.1 200 OK\r\n" + head + "\r\n\r\nok"});
        const HttpResponse r = post(server.url("/embedding"));
        EXPECT_EQ(outcome_name(r.outcome), std::string("transport")) << head;
        EXPECT_NE(r.error.find(why), std::string::npos) << r.error;
    }
}

}  // namespace
