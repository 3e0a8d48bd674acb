// One blocking JSON POST per call on a fresh libcurl easy handle.
//
// The handle is driven through a private multi handle rather than
// curl_easy_perform: the perform loop then wakes up exactly when the silence
// bound runs out, so fractional time-outs hold to the millisecond instead of
// curl's one-second progress ticks.
//
// Proxies: curl's usual environment handling (http_proxy, no_proxy, ...) is
// kept, as an interpreter's standard HTTP client would honour the same
// variables. Set no_proxy=127.0.0.1,localhost when a proxy is configured and
// the model server is local.
#include "core/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

namespace qv::core {
namespace {

using Clock = std::chrono::steady_clock;
using Outcome = HttpResponse::Outcome;

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// Attaches an easy handle to a multi handle for the lifetime of the object
// (curl requires the removal before either handle is cleaned up).
class Attachment {
public:
    Attachment(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
        ok_ = curl_multi_add_handle(multi_, easy_) == CURLM_OK;
    }
    ~Attachment() {
        if (ok_) curl_multi_remove_handle(multi_, easy_);
    }
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;
    bool ok() const { return ok_; }

private:
    CURLM* multi_;
    CURL* easy_;
    bool ok_ = false;
};

void ensure_curl_global_init() {
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)rc;
}

// State shared with curl's callbacks during one transfer.
struct Transfer {
    HttpResponse* resp;
    std::size_t max_body;
    bool too_large = false;
    bool no_memory = false;
    const char* bad_header = nullptr;   // why the response head was refused
    long long content_length = -1;      // the response's Content-Length, once seen
    Clock::time_point last_activity = Clock::now();
    curl_off_t uploaded = 0;
};

std::string_view trim(std::string_view s) {
    const auto not_space = [](char c) { return c != ' ' && c != '\t' && c != '\r' && c != '\n'; };
    while (!s.empty() && !not_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && !not_space(s.back())) s.remove_suffix(1);
    return s;
}

// "HTTP/1.1 404 Not Found" -> "Not Found"; "HTTP/2 200" -> "".
std::string reason_of(std::string_view status_line) {
    const auto first = status_line.find(' ');
    if (first == std::string_view::npos) return {};
    const auto second = status_line.find(' ', first + 1);
    if (second == std::string_view::npos) return {};
    return std::string(trim(status_line.substr(second + 1)));
}

void take_header_line(HttpResponse& resp, std::string_view line) {
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line: any interim (1xx) response before it is dropped.
        resp.headers.clear();
        resp.reason = reason_of(trim(line));
        return;
    }
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        // Obsolete line folding continues the previous value.
        const std::string_view more = trim(line);
        if (!resp.headers.empty() && !more.empty()) {
            resp.headers.back().second.append(" ").append(more);
        }
        return;
    }
    line = trim(line);
    if (line.empty()) return;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    resp.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                              std::string(trim(line.substr(colon + 1))));
}

bool is_content_length(std::string_view name) {
    constexpr std::string_view want = "content-length";
    if (name.size() != want.size()) return false;
    for (std::size_t i = 0; i < want.size(); ++i) {
        const char c = name[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != want[i]) return false;
    }
    return true;
}

// The value of a Content-Length field: one decimal count, or a list of
// copies of one ("5, 5"); -1 for anything else, -2 for a count past 63 bits.
long long content_length_of(std::string_view value) {
    long long result = -1;
    for (;;) {
        const auto comma = value.find(',');
        const std::string_view item = trim(value.substr(0, comma));
        if (item.empty()) return -1;
        long long v = 0;
        for (const char c : item) {
            if (c < '0' || c > '9') return -1;
            if (v > (std::numeric_limits<long long>::max() - (c - '0')) / 10) return -2;
            v = v * 10 + (c - '0');
        }
        if (result >= 0 && v != result) return -3;
        result = v;
        if (comma == std::string_view::npos) return result;
        value.remove_prefix(comma + 1);
    }
}

// Refuses what HTTP says a client must not accept: a Content-Length that is
// not one count, or that differs from one given before in the same head.
bool check_content_length(Transfer& t, std::string_view line) {
    if (line.rfind("HTTP/", 0) == 0) {
        t.content_length = -1;   // a new response head (after an interim one)
        return true;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !is_content_length(trim(line.substr(0, colon)))) return true;
    const long long v = content_length_of(line.substr(colon + 1));
    if (v == -2) {
        t.bad_header = "Content-Length too large";
    } else if (v == -3 || (v >= 0 && t.content_length >= 0 && v != t.content_length)) {
        t.bad_header = "two different Content-Length values";
    } else if (v < 0) {
        t.bad_header = "malformed Content-Length";
    } else {
        t.content_length = v;
        return true;
    }
    return false;
}

// curl's callbacks return into C: nothing may be thrown through them. Only
// an allocation can fail in them.
size_t on_header(char* data, size_t size, size_t n, void* user) noexcept {
    auto* t = static_cast<Transfer*>(user);
    t->last_activity = Clock::now();
    const std::string_view line(data, size * n);
    if (!check_content_length(*t, line)) return 0;   // ends the transfer
    try {
        take_header_line(*t->resp, line);
    } catch (...) {
        t->no_memory = true;
        return 0;
    }
    return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) noexcept {
    auto* t = static_cast<Transfer*>(user);
    t->last_activity = Clock::now();
    const size_t len = size * n;
    if (len > t->max_body - t->resp->body.size()) {
        t->too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    try {
        t->resp->body.append(data, len);
    } catch (...) {
        t->no_memory = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return len;
}

// Bytes leaving for the server count as activity too: a large request body
// that the server reads slowly is not silence.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) noexcept {
    auto* t = static_cast<Transfer*>(user);
    if (ulnow != t->uploaded) {
        t->uploaded = ulnow;
        t->last_activity = Clock::now();
    }
    return 0;
}

long timeout_ms(double timeout_s) {
    const double ms = std::ceil(timeout_s * 1000.0);
    if (!(ms >= 1.0)) return 1;  // also catches NaN; 0 would mean curl's default
    if (ms >= static_cast<double>(std::numeric_limits<long>::max())) {
        return std::numeric_limits<long>::max();
    }
    return static_cast<long>(ms);
}

bool configure(CURL* h, const HttpRequest& req, curl_slist* headers, Transfer& t, char* errbuf) {
    const long ms = timeout_ms(req.timeout_s);
    bool ok = true;
    const auto set = [&](CURLoption opt, auto value) { ok = ok && curl_easy_setopt(h, opt, value) == CURLE_OK; };
    set(CURLOPT_ERRORBUFFER, errbuf);
    set(CURLOPT_URL, req.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_FORBID_REUSE, 1L);
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, req.body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    set(CURLOPT_HTTPHEADER, headers);
    set(CURLOPT_CONNECTTIMEOUT_MS, ms);
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    set(CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(&t));
    set(CURLOPT_NOPROGRESS, 0L);
    return ok;
}

SlistPtr request_headers() {
    curl_slist* list = nullptr;
    // "Accept:" and "Expect:" with no value remove curl's defaults.
    for (const char* line : {"Content-Type: application/json", "Accept:", "Expect:"}) {
        curl_slist* next = curl_slist_append(list, line);
        if (next == nullptr) {
            curl_slist_free_all(list);
            return nullptr;
        }
        list = next;
    }
    return SlistPtr(list);
}

enum class Drive { finished, silent, failed };

// Runs the transfer until curl finishes it or nothing arrives for `silence`.
Drive drive(CURLM* multi, Transfer& t, std::chrono::milliseconds silence) {
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) return Drive::failed;
        if (running == 0) return Drive::finished;
        const auto idle = Clock::now() - t.last_activity;
        if (idle >= silence) return Drive::silent;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(silence - idle);
        const int wait = static_cast<int>(std::min<long long>(left.count(), 1000));
        if (curl_multi_poll(multi, nullptr, 0, std::max(wait, 1), nullptr) != CURLM_OK) {
            return Drive::failed;
        }
    }
}

CURLcode transfer_result(CURLM* multi) {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) return msg->data.result;
    }
    return CURLE_FAILED_INIT;
}

std::string seconds_text(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", s);
    return buf;
}

std::string os_error_text(int err) {
    char buf[256];
    // The GNU strerror_r: the text may be in buf or a static string.
    const char* text = strerror_r(err, buf, sizeof buf);
    return std::string(text) + " (errno " + std::to_string(err) + ")";
}

void fail(HttpResponse& resp, Outcome outcome, const HttpRequest& req, const std::string& what) {
    resp.outcome = outcome;
    resp.error = "POST " + req.url + ": " + what;
}

void classify(HttpResponse& resp, const HttpRequest& req, CURL* h, CURLcode rc,
              const Transfer& t, const char* errbuf) {
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    const std::string detail = errbuf[0] != '\0' ? std::string(" (") + errbuf + ")" : std::string();
    switch (rc) {
    case CURLE_OK:
        resp.outcome = Outcome::ok;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
        return;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        resp.os_errno = static_cast<int>(os_errno);
        if (rc == CURLE_COULDNT_CONNECT && resp.os_errno != 0) {
            fail(resp, Outcome::refused, req, "cannot connect: " + os_error_text(resp.os_errno));
        } else {
            fail(resp, Outcome::refused, req, std::string(curl_easy_strerror(rc)) + detail);
        }
        return;
    case CURLE_OPERATION_TIMEDOUT:
        fail(resp, Outcome::timed_out, req, "timed out after " + seconds_text(req.timeout_s) + " s" + detail);
        return;
    case CURLE_WRITE_ERROR:
        if (t.bad_header) {
            fail(resp, Outcome::transport, req, std::string("invalid response: ") + t.bad_header);
            return;
        }
        if (t.too_large) {
            fail(resp, Outcome::too_large, req,
                 "response body larger than " + std::to_string(req.max_body) + " bytes");
            return;
        }
        break;
    default:
        break;
    }
    fail(resp, Outcome::transport, req, std::string(curl_easy_strerror(rc)) + detail);
}

HttpResponse post(const HttpRequest& req, bool& no_memory) {
    HttpResponse resp;
    EasyPtr easy(curl_easy_init());
    MultiPtr multi(curl_multi_init());
    SlistPtr headers = request_headers();
    if (!easy || !multi || !headers) {
        fail(resp, Outcome::transport, req, "cannot set up the HTTP client (out of memory)");
        return resp;
    }
    Transfer t{&resp, req.max_body};
    char errbuf[CURL_ERROR_SIZE] = {};
    if (!configure(easy.get(), req, headers.get(), t, errbuf)) {
        fail(resp, Outcome::transport, req, "cannot configure the HTTP client");
        return resp;
    }
    Attachment attached(multi.get(), easy.get());
    if (!attached.ok()) {
        fail(resp, Outcome::transport, req, "cannot start the HTTP transfer");
        return resp;
    }
    t.last_activity = Clock::now();
    switch (drive(multi.get(), t, std::chrono::milliseconds(timeout_ms(req.timeout_s)))) {
    case Drive::silent:
        fail(resp, Outcome::timed_out, req,
             "timed out: no data for " + seconds_text(req.timeout_s) + " s");
        break;
    case Drive::failed:
        fail(resp, Outcome::transport, req, "HTTP transfer failed inside the client");
        break;
    case Drive::finished:
        classify(resp, req, easy.get(), transfer_result(multi.get()), t, errbuf);
        break;
    }
    if (resp.outcome != Outcome::ok) {
        resp.status = 0;
    }
    no_memory = t.no_memory;
    return resp;
}

}  // namespace

HttpResponse http_post_json(const HttpRequest& req) noexcept {
    ensure_curl_global_init();
    bool no_memory = false;
    try {
        HttpResponse resp = post(req, no_memory);
        if (!no_memory) return resp;
    } catch (...) {   // only an allocation can fail (bad_alloc, length_error)
    }
    HttpResponse failed;   // allocates nothing
    failed.outcome = Outcome::no_memory;
    return failed;
}

}  // namespace qv::core
