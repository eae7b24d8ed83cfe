// The HTTP client on libcurl. Each request runs on its own easy handle inside its own multi
// handle, so that a cancelled Context can wake the wait at once (curl_multi_wakeup) instead of
// waiting for curl's next progress tick.

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/http_client.h"
#include "platform/http_client_internal.h"

namespace corvalet::platform {

namespace {

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Everything the callbacks of one transfer touch.
struct Transfer {
    detail::BodySink sink;
    const HttpRequest* request = nullptr;
    CURL* easy = nullptr;
    bool streamStopped = false;  // the request's onBody asked to stop
    HttpHeaders headers;
    // curl reached the point of sending a request on an open (and, for HTTPS, verified)
    // connection; before that nothing can have reached the server.
    bool requestStarted = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (t->request->onBody) {
        HttpResponse head;
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        head.status = static_cast<int>(status);
        head.headers = t->headers;
        if (t->request->onBody(head, std::string_view(data, n))) return n;
        t->streamStopped = true;
        return 0;
    }
    if (!t->sink.append(std::string_view(data, n))) return 0;  // stops the transfer
    return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new response begins (after a proxy's CONNECT answer or an interim 1xx): keep only the last.
        t->headers.clear();
        return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return n;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return n;
}

int onPrereq(void* user, char*, char*, int, int) {
    static_cast<Transfer*>(user)->requestStarted = true;
    return CURL_PREREQFUNC_OK;
}

bool isTlsError(CURLcode code) {
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_USE_SSL_FAILED:
            return true;
        default:
            return false;
    }
}

std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Wakes a running multi handle from the Context's callback thread; the transfer detaches it
// before the handle goes away, so a late callback finds nothing to wake.
struct Waker {
    std::mutex mu;
    CURLM* multi = nullptr;
    void wake() {
        std::lock_guard lock(mu);
        if (multi) curl_multi_wakeup(multi);
    }
    void detach() {
        std::lock_guard lock(mu);
        multi = nullptr;
    }
};

class CurlHttpClient final : public HttpClient {
public:
    explicit CurlHttpClient(HttpClientOptions options) : options_(std::move(options)) { globalInit(); }

    HttpResult send(const base::Context& ctx, const HttpRequest& request) override;

private:
    // One exchange without following redirects, ending at the deadline of the whole request.
    HttpResult sendOnce(const base::Context& ctx, base::Context::Clock::time_point deadline, const HttpRequest& request);

    // The trusted roots when extra CA files are given: the system bundle plus the extra files,
    // read per request so that a file written after the client was made still counts.
    std::string caBundle() const;

    HttpClientOptions options_;
};

std::string CurlHttpClient::caBundle() const {
    std::string bundle;
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info && info->cainfo) bundle = readWhole(info->cainfo);
    for (const auto& file : options_.extraCAFiles) {
        if (file.empty()) continue;
        if (!bundle.empty() && bundle.back() != '\n') bundle.push_back('\n');
        bundle += readWhole(file);
    }
    return bundle;
}

HttpResult CurlHttpClient::send(const base::Context& ctx, const HttpRequest& request) {
    auto budget = detail::requestBudget(ctx, request, options_);
    if (!budget) return std::unexpected(budget.error());
    // The limit spans every redirect. They are followed here rather than by curl, so that both
    // platforms keep one rule for where a request and its credentials may go next.
    auto deadline = base::Context::Clock::now() + *budget;
    return detail::followRedirects(request, options_,
                                   [&](const HttpRequest& hop) { return sendOnce(ctx, deadline, hop); });
}

HttpResult CurlHttpClient::sendOnce(const base::Context& ctx, base::Context::Clock::time_point deadline,
                                    const HttpRequest& request) {
    using Kind = HttpFailure::Kind;
    if (ctx.done()) {
        if (ctx.deadlineExceeded()) return std::unexpected(HttpFailure{Kind::Timeout, "deadline exceeded", false});
        return std::unexpected(HttpFailure{Kind::Cancelled, "request cancelled", false});
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::Context::Clock::now());
    if (left.count() <= 0) return std::unexpected(HttpFailure{Kind::Timeout, "request timed out", false});

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
    if (!easy || !multi) return std::unexpected(HttpFailure{Kind::Transport, "could not start the HTTP library", false});
    CURL* h = easy.get();

    Transfer t;
    t.request = &request;
    t.easy = h;
    t.sink.start(detail::bodyCap(request, options_), request.truncateBody, request.skipBody);
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()) != CURLE_OK || request.url.empty()) {
        return std::unexpected(HttpFailure{Kind::BadURL, "invalid URL", false});
    }
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, left.count())));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");

    std::string cas;
    bool hasExtraCA = std::ranges::any_of(options_.extraCAFiles, [](const auto& f) { return !f.empty(); });
    if (hasExtraCA) {
        cas = caBundle();
        curl_blob blob{cas.data(), cas.size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    }

    // curl reads the proxy variables of the environment by itself; an empty proxy turns that off.
    if (!options_.proxyFromEnvironment) curl_easy_setopt(h, CURLOPT_PROXY, "");

    if (request.method == "GET" && request.body.empty()) {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        if (request.method == "POST") {
            curl_easy_setopt(h, CURLOPT_POST, 1L);
        } else {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }

    curl_slist* list = nullptr;
    for (const auto& [name, value] : request.headers) {
        // "Name;" is curl's way to send a header with an empty value.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        list = curl_slist_append(list, line.c_str());
    }
    if (!request.body.empty() || request.method == "POST") {
        if (!detail::hasHeader(request.headers, "Content-Type")) list = curl_slist_append(list, "Content-Type:");
        list = curl_slist_append(list, "Expect:");
    }
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(list, curl_slist_free_all);
    if (list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    if (!options_.userAgent.empty() && !detail::hasHeader(request.headers, "User-Agent")) {
        curl_easy_setopt(h, CURLOPT_USERAGENT, options_.userAgent.c_str());
    }

    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onPrereq);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);

    auto waker = std::make_shared<Waker>();
    waker->multi = multi.get();
    auto callbackId = ctx.onDone([waker] { waker->wake(); });

    curl_multi_add_handle(multi.get(), h);
    CURLcode result = CURLE_OK;
    bool finished = false;
    bool cancelled = false;
    while (!finished) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi.get(), &running);
        if (mc != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                result = msg->data.result;
                finished = true;
            }
        }
        if (finished) break;
        if (ctx.done()) {
            cancelled = true;
            break;
        }
        curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
        if (ctx.done()) {
            cancelled = true;
            break;
        }
    }
    ctx.removeCallback(callbackId);
    waker->detach();
    curl_multi_remove_handle(multi.get(), h);

    auto failure = [&](Kind kind, std::string message) {
        return std::unexpected(HttpFailure{kind, std::move(message), t.requestStarted});
    };
    if (cancelled) {
        if (ctx.deadlineExceeded()) return failure(Kind::Timeout, "deadline exceeded");
        return failure(Kind::Cancelled, "request cancelled");
    }

    std::string detailText = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    if (result == CURLE_WRITE_ERROR && t.sink.tooLarge) {
        return failure(Kind::BodyTooLarge, "response body larger than " + std::to_string(detail::bodyCap(request, options_)) + " bytes");
    }
    if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && (t.sink.stoppedEarly() || t.streamStopped))) {
        Kind kind = Kind::Transport;
        switch (result) {
            case CURLE_URL_MALFORMAT:
            case CURLE_UNSUPPORTED_PROTOCOL:
                kind = Kind::BadURL;
                break;
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_RESOLVE_PROXY:
            case CURLE_COULDNT_CONNECT:
                kind = Kind::Connect;
                break;
            case CURLE_OPERATION_TIMEDOUT:
                kind = Kind::Timeout;
                break;
            default:
                if (isTlsError(result)) kind = Kind::Tls;
        }
        // A timeout that came from the Context's deadline rather than the request's own limit
        // is still a timeout; the message says which.
        if (kind == Kind::Timeout && ctx.deadlineExceeded()) detailText = "deadline exceeded: " + detailText;
        return failure(kind, detailText);
    }

    HttpResponse response;
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    char* effective = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) response.finalURL = effective;
    response.headers = std::move(t.headers);
    response.body = std::move(t.sink.body);
    response.bodyTruncated = t.sink.truncated;
    return response;
}

}  // namespace

std::shared_ptr<HttpClient> makeHttpClient(HttpClientOptions options) {
    return std::make_shared<CurlHttpClient>(std::move(options));
}

}  // namespace corvalet::platform
