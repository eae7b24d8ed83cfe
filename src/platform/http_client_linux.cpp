// The HTTP client on libcurl. Each request runs on an easy handle inside a multi handle of its
// own while it runs, so that a cancelled Context can wake the wait at once (curl_multi_wakeup)
// instead of waiting for curl's next progress tick. The pair is kept for later requests of the
// same client: the multi handle holds curl's parsed store of trusted certificates, the easy
// handle the TLS sessions. Without that, every request parsed the whole system bundle again,
// tens of milliseconds of CPU each.
//
// Connections are kept only for reads (GET and HEAD), which may safely arrive twice: curl sends a
// request again by itself when a kept connection turns out closed after sending, and a sign-in or
// any other POST must never arrive twice. Those always go on a new connection of their own, which
// is closed afterwards. A kept connection saves a read the TCP and TLS handshakes, two of its
// three round trips; it lives in the slot's multi handle and goes with it.

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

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
    CURL* easy = nullptr;
    detail::BodySink sink;
    HttpHeaders headers;
    // curl reached the point of sending a request on an open (and, for HTTPS, verified)
    // connection; before that nothing can have reached the server.
    bool requestStarted = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    t->sink.setHead(static_cast<int>(status), t->headers);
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

// The extra trusted certificates as read for one request, parsed. Shared by the requests that
// read the same bytes.
struct ExtraCAs {
    std::string pem;  // the files' contents, one after another
    std::vector<std::shared_ptr<X509>> certs;
    std::uint64_t generation = 0;
};

std::vector<std::shared_ptr<X509>> parseCertificates(const std::string& pem) {
    std::vector<std::shared_ptr<X509>> certs;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    while (bio) {
        X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        if (!cert) break;
        certs.emplace_back(cert, X509_free);
    }
    ERR_clear_error();  // the end of the text reads as an error; it leaves nothing to report
    return certs;
}

// Adds the extra certificates to the store curl built from the system bundle for this
// connection. That store is curl's cached one, shared by the connections of the multi handle;
// adding a certificate it already holds changes nothing.
CURLcode addExtraCAs(CURL*, void* sslCtx, void* user) {
    const auto* cas = static_cast<const ExtraCAs*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
    if (!store) return CURLE_SSL_CACERT_BADFILE;
    for (const auto& cert : cas->certs) {
        if (X509_STORE_add_cert(store, cert.get()) != 1) {
            ERR_clear_error();
            return CURLE_SSL_CACERT_BADFILE;
        }
    }
    return CURLE_OK;
}

// curl's TLS is OpenSSL, the library the callback above speaks to.
bool curlUsesOpenSsl() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info && info->ssl_version && std::string_view(info->ssl_version).starts_with("OpenSSL/");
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

// Everything curl holds pointers into from an exchange's set-up to its result.
struct Exchange {
    Transfer transfer;
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::string caBundle;  // the trusted roots given in memory, when they are
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList{nullptr, curl_slist_free_all};
};

// How a transfer ended: curl's result, or the Context ended it first.
struct TransferEnd {
    CURLcode result = CURLE_OK;
    bool cancelled = false;
};

using MultiHandle = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;
using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// A multi handle and its easy handle, used by one request at a time.
struct Slot {
    MultiHandle multi{nullptr, curl_multi_cleanup};
    EasyHandle easy{nullptr, curl_easy_cleanup};
    // The extra certificates its multi handle's cached store has seen.
    std::uint64_t caGeneration = 0;
};

// Idle slots kept per client; more requests at once get slots of their own, dropped afterwards.
constexpr std::size_t kMaxIdleSlots = 4;

class CurlHttpClient final : public HttpClient {
public:
    explicit CurlHttpClient(HttpClientOptions options)
        : options_(std::move(options)),
          hasExtraCA_(std::ranges::any_of(options_.extraCAFiles, [](const auto& f) { return !f.empty(); })),
          openSsl_(curlUsesOpenSsl()) {
        globalInit();
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        std::error_code ec;
        if (info && info->cainfo && std::filesystem::is_regular_file(info->cainfo, ec)) systemBundle_ = info->cainfo;
    }

    HttpResult send(const base::Context& ctx, const HttpRequest& request) override;

private:
    // One exchange without following redirects, ending at the deadline of the whole request.
    HttpResult sendOnce(const base::Context& ctx, base::Context::Clock::time_point deadline,
                        const HttpRequest& request);
    // Where the exchange goes and how: the URL, connection reuse, the time left, TLS and its
    // trusted roots, the proxy. False for a URL curl does not take.
    bool setUpConnection(Exchange& ex, const HttpRequest& request, std::chrono::milliseconds left,
                         const ExtraCAs* extra);
    // What is sent: the method, body and headers, and the callbacks that receive the answer.
    void setUpRequest(Exchange& ex, const HttpRequest& request);

    // The trusted roots when extra CA files are given: the system bundle plus the extra files,
    // read per request so that a file written after the client was made still counts. Only for
    // a curl whose TLS is not OpenSSL; with OpenSSL the extra files are added by extraCAs().
    std::string caBundle() const;
    // The extra files as they are now, parsed only when their bytes changed.
    std::shared_ptr<const ExtraCAs> extraCAs();

    // A slot whose store can hold no other extra certificates than those of generation.
    std::unique_ptr<Slot> takeSlot(std::uint64_t generation);
    void returnSlot(std::unique_ptr<Slot> slot);

    const HttpClientOptions options_;
    const bool hasExtraCA_;
    const bool openSsl_;
    std::string systemBundle_;  // curl's default CA file when it exists; empty otherwise

    // Guards idle_ and extra_. Held only to take or give back a slot or to swap extra_, never
    // during network input and output, and no other lock is taken while it is held.
    std::mutex poolMu_;
    std::vector<std::unique_ptr<Slot>> idle_;
    std::shared_ptr<const ExtraCAs> extra_;
};

std::shared_ptr<const ExtraCAs> CurlHttpClient::extraCAs() {
    std::string pem;
    for (const auto& file : options_.extraCAFiles) {
        if (file.empty()) continue;
        if (!pem.empty() && pem.back() != '\n') pem.push_back('\n');
        pem += detail::readCertificateFile(file);
    }
    {
        std::lock_guard lock(poolMu_);
        if (extra_ && extra_->pem == pem) return extra_;
    }
    auto fresh = std::make_shared<ExtraCAs>();
    fresh->certs = parseCertificates(pem);
    fresh->pem = std::move(pem);
    std::lock_guard lock(poolMu_);
    if (extra_ && extra_->pem == fresh->pem) return extra_;
    fresh->generation = extra_ ? extra_->generation + 1 : 1;
    extra_ = fresh;
    return fresh;
}

std::unique_ptr<Slot> CurlHttpClient::takeSlot(std::uint64_t generation) {
    std::vector<std::unique_ptr<Slot>> stale;  // cleaned up after the lock is released
    {
        std::lock_guard lock(poolMu_);
        while (!idle_.empty()) {
            auto slot = std::move(idle_.back());
            idle_.pop_back();
            // A slot from before the extra files changed may trust a certificate that is no
            // longer in them: it goes.
            if (slot->caGeneration == generation) return slot;
            stale.push_back(std::move(slot));
        }
    }
    auto slot = std::make_unique<Slot>();
    slot->multi.reset(curl_multi_init());
    slot->easy.reset(curl_easy_init());
    slot->caGeneration = generation;
    if (!slot->multi || !slot->easy) return nullptr;
    return slot;
}

void CurlHttpClient::returnSlot(std::unique_ptr<Slot> slot) {
    // Forgets this request's options and callbacks (which point into its stack frame); keeps the
    // TLS sessions and the cached store.
    curl_easy_reset(slot->easy.get());
    std::lock_guard lock(poolMu_);
    if (idle_.size() < kMaxIdleSlots) idle_.push_back(std::move(slot));
}

std::string CurlHttpClient::caBundle() const {
    std::string bundle;
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info && info->cainfo) bundle = detail::readCertificateFile(info->cainfo);
    for (const auto& file : options_.extraCAFiles) {
        if (file.empty()) continue;
        if (!bundle.empty() && bundle.back() != '\n') bundle.push_back('\n');
        bundle += detail::readCertificateFile(file);
    }
    return bundle;
}

// Runs the transfer on its multi handle until curl finishes it or the Context ends; the handle
// has left the multi handle again on return.
TransferEnd runTransfer(const base::Context& ctx, CURLM* multi, CURL* h) {
    auto waker = std::make_shared<Waker>();
    waker->multi = multi;
    auto callbackId = ctx.onDone([waker] { waker->wake(); });

    curl_multi_add_handle(multi, h);
    TransferEnd end;
    bool finished = false;
    while (!finished) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) {
            end.result = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                end.result = msg->data.result;
                finished = true;
            }
        }
        if (finished) break;
        if (ctx.done()) {
            end.cancelled = true;
            break;
        }
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        if (ctx.done()) {
            end.cancelled = true;
            break;
        }
    }
    ctx.removeCallback(callbackId);
    waker->detach();
    curl_multi_remove_handle(multi, h);
    return end;
}

// The kind of failure a curl result is.
HttpFailure::Kind failureKind(CURLcode result) {
    using Kind = HttpFailure::Kind;
    switch (result) {
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return Kind::BadURL;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return Kind::Connect;
        case CURLE_OPERATION_TIMEDOUT:
            return Kind::Timeout;
        default:
            return isTlsError(result) ? Kind::Tls : Kind::Transport;
    }
}

// The response, or the failure that a transfer's end and curl's result mean.
HttpResult transferResult(const base::Context& ctx, const TransferEnd& end, Exchange& ex, std::size_t bodyCap) {
    using Kind = HttpFailure::Kind;
    Transfer& t = ex.transfer;
    auto failure = [&](Kind kind, std::string message) {
        return std::unexpected(HttpFailure{kind, std::move(message), t.requestStarted});
    };
    if (end.cancelled) {
        if (ctx.deadlineExceeded()) return failure(Kind::Timeout, "deadline exceeded");
        return failure(Kind::Cancelled, "request cancelled");
    }

    const CURLcode result = end.result;
    std::string detailText = ex.errbuf[0] ? std::string(ex.errbuf) : std::string(curl_easy_strerror(result));
    if (result == CURLE_WRITE_ERROR && t.sink.refused())
        return failure(Kind::Transport, "the receiver stopped the transfer");
    if (result == CURLE_WRITE_ERROR && t.sink.tooLarge) {
        return failure(Kind::BodyTooLarge, "response body larger than " + std::to_string(bodyCap) + " bytes");
    }
    if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && t.sink.stoppedEarly())) {
        Kind kind = failureKind(result);
        // A timeout that came from the Context's deadline rather than the request's own limit
        // is still a timeout; the message says which.
        if (kind == Kind::Timeout && ctx.deadlineExceeded()) detailText = "deadline exceeded: " + detailText;
        return failure(kind, detailText);
    }

    HttpResponse response;
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    char* effective = nullptr;
    if (curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
        response.finalURL = effective;
    response.headers = std::move(t.headers);
    response.body = std::move(t.sink.body);
    response.bodyTruncated = t.sink.truncated;
    return response;
}

bool CurlHttpClient::setUpConnection(Exchange& ex, const HttpRequest& request, std::chrono::milliseconds left,
                                     const ExtraCAs* extra) {
    CURL* h = ex.transfer.easy;
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, ex.errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()) != CURLE_OK || request.url.empty()) return false;
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    const bool mayRepeat = detail::mayRepeat(request);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, mayRepeat ? 0L : 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, mayRepeat ? 0L : 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, left.count())));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");

    // curl keeps the store it parsed from a CA file in the multi handle, but only when that file
    // is the whole source: not beside a CA folder (Debian's curl names both by default, with the
    // same certificates) and not for a bundle given in memory.
    if (!systemBundle_.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    if (extra) {
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, addExtraCAs);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, extra);
    } else if (hasExtraCA_) {
        ex.caBundle = caBundle();
        curl_blob blob{ex.caBundle.data(), ex.caBundle.size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    }

    // curl reads the proxy variables of the environment by itself; an empty proxy turns that off.
    if (!options_.proxyFromEnvironment) curl_easy_setopt(h, CURLOPT_PROXY, "");
    if (!options_.proxy.empty()) {
        curl_easy_setopt(h, CURLOPT_PROXY, options_.proxy.c_str());
        curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    }
    return true;
}

void CurlHttpClient::setUpRequest(Exchange& ex, const HttpRequest& request) {
    CURL* h = ex.transfer.easy;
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
    ex.headerList.reset(list);
    if (list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    if (!options_.userAgent.empty() && !detail::hasHeader(request.headers, "User-Agent")) {
        curl_easy_setopt(h, CURLOPT_USERAGENT, options_.userAgent.c_str());
    }

    Transfer* t = &ex.transfer;
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, t);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onPrereq);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, t);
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

    std::shared_ptr<const ExtraCAs> extra;
    if (hasExtraCA_ && openSsl_) extra = extraCAs();
    // Given back on every way out of this function, after the handle has left its multi handle.
    struct Lease {
        CurlHttpClient* client;
        std::unique_ptr<Slot> slot;
        ~Lease() {
            if (slot) client->returnSlot(std::move(slot));
        }
    } lease{this, takeSlot(extra ? extra->generation : 0)};
    if (!lease.slot) return std::unexpected(HttpFailure{Kind::Transport, "could not start the HTTP library", false});

    Exchange ex;
    ex.transfer.easy = lease.slot->easy.get();
    ex.transfer.sink.start(detail::bodyCap(request, options_), request.truncateBody, request.skipBody);
    ex.transfer.sink.streamTo(request);
    if (!setUpConnection(ex, request, left, extra.get()))
        return std::unexpected(HttpFailure{Kind::BadURL, "invalid URL", false});
    setUpRequest(ex, request);
    TransferEnd end = runTransfer(ctx, lease.slot->multi.get(), ex.transfer.easy);
    return transferResult(ctx, end, ex, detail::bodyCap(request, options_));
}

}  // namespace

std::shared_ptr<HttpClient> makeHttpClient(HttpClientOptions options) {
    return std::make_shared<CurlHttpClient>(std::move(options));
}

}  // namespace corvalet::platform
