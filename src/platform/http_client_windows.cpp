// The HTTP client on WinHTTP, in asynchronous mode: the calling thread starts one operation at a
// time and waits for its notification or for the end of a child Context that carries both the
// caller's cancellation and the overall time limit; closing the request handle aborts what is under
// way.
//
// Sessions are kept for the life of the client, one per proxy setting, so that WinHTTP's pool
// keeps connections and TLS sessions from one read to the next. A request that must not arrive
// twice gets a session of its own instead, whose pool is empty, and keep-alive off: it goes on a
// new connection that is closed after it, never on one the server may have closed meanwhile
// (WinHTTP would send the request again on a new connection by itself).
//
// Extra certificate authorities: WinHTTP trusts only the system store. When extra CA files are
// given, the request tolerates an unknown root during the handshake and the certificate is checked
// here, in the SENDING_REQUEST notification that comes after the handshake and before any byte of
// the request: it must chain either to the system roots or to one of the extra CAs, and match the
// host name. Otherwise the handle is closed there and nothing is sent.

#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>

#include "base/wide_text_windows.h"
#include "platform/http_client.h"
#include "platform/http_client_internal.h"

namespace corvalet::platform {

namespace {

using Kind = HttpFailure::Kind;

using base::narrow;
using base::widen;

std::string envValue(const char* name) { return detail::environmentText(name); }

// A memory store with every certificate of the PEM files.
HCERTSTORE loadExtraRoots(const std::vector<std::string>& files) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (!store) return nullptr;
    for (const auto& file : files) {
        std::string pem = detail::readCertificateFile(file);
        const std::string begin = "-----BEGIN CERTIFICATE-----";
        const std::string end = "-----END CERTIFICATE-----";
        size_t pos = 0;
        while ((pos = pem.find(begin, pos)) != std::string::npos) {
            size_t stop = pem.find(end, pos);
            if (stop == std::string::npos) break;
            stop += end.size();
            std::string block = pem.substr(pos, stop - pos);
            pos = stop;
            DWORD size = 0;
            if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                      nullptr, &size, nullptr, nullptr))
                continue;
            std::string der(size, '\0');
            if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                      reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr))
                continue;
            CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), size,
                                             CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
        }
    }
    return store;
}

// The certificate chains to a root of the engine (nullptr: the system's) and fits the host name.
// The chain's own verdict is checked as well as the SSL policy's: some implementations of the
// policy let a partial chain or an unknown root pass.
bool sslPolicyAccepts(PCCERT_CHAIN_CONTEXT chain, const std::wstring& host, DWORD ignore) {
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.fdwChecks = ignore;
    ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    return CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) && status.dwError == 0;
}

// The certificate chains to a root the system trusts and fits the host name.
bool systemAccepts(PCCERT_CONTEXT cert, const std::wstring& host) {
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(nullptr, cert, nullptr, cert->hCertStore, &para, 0, nullptr, &chain)) return false;
    bool ok = chain->TrustStatus.dwErrorStatus == CERT_TRUST_NO_ERROR && sslPolicyAccepts(chain, host, 0);
    CertFreeCertificateChain(chain);
    return ok;
}

// The certificate chains to one of the extra CAs and fits the host name. The chain is built with
// the extra CAs as additional certificates; it then ends in one of them, which the system does
// not trust, and that is the only fault allowed.
bool extraRootAccepts(PCCERT_CONTEXT cert, const std::wstring& host, HCERTSTORE extraRoots) {
    HCERTSTORE both = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
    if (!both) return false;
    CertAddStoreToCollection(both, extraRoots, 0, 0);
    if (cert->hCertStore) CertAddStoreToCollection(both, cert->hCertStore, 0, 0);
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    bool ok = CertGetCertificateChain(nullptr, cert, nullptr, both, &para, 0, nullptr, &chain);
    if (ok) {
        DWORD faults = chain->TrustStatus.dwErrorStatus & ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
        ok = faults == CERT_TRUST_NO_ERROR && chain->cChain > 0 && chain->rgpChain[0]->cElement > 0;
        if (ok) {
            const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
            PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
            PCCERT_CONTEXT found =
                CertFindCertificateInStore(extraRoots, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root, nullptr);
            ok = found != nullptr;
            if (found) CertFreeCertificateContext(found);
        }
        ok = ok && sslPolicyAccepts(chain, host, SECURITY_FLAG_IGNORE_UNKNOWN_CA);
        CertFreeCertificateChain(chain);
    }
    CertCloseStore(both, 0);
    return ok;
}

bool certificateAccepted(PCCERT_CONTEXT cert, const std::wstring& host, HCERTSTORE extraRoots) {
    if (systemAccepts(cert, host)) return true;
    return extraRoots && extraRootAccepts(cert, host, extraRoots);
}

// One request in WinHTTP's asynchronous mode. The calling thread starts one operation at a time
// and waits for its completion notification; when the Context ends first, it closes the request
// handle, which makes WinHTTP abort the operation, and returns at once. Everything WinHTTP may
// still touch after that (this record, the request body, the read buffer) lives here and is kept
// alive by `self` until WinHTTP reports the handle closed.
struct AsyncRequest {
    HINTERNET handle = nullptr;
    std::wstring host;
    bool checkCertificate = false;    // the certificate is checked here, against extraRoots too
    HCERTSTORE extraRoots = nullptr;  // none when the files could not be loaded: system roots only
    std::wstring headerText;
    std::string body;
    std::string buffer;
    std::shared_ptr<AsyncRequest> self;

    std::mutex mu;
    std::condition_variable cv;
    bool completed = false;  // the operation under way has finished
    DWORD error = 0;         // its error, 0 on success
    DWORD bytes = 0;         // bytes of a completed read
    bool stop = false;       // the Context ended
    bool handleClosed = false;
    bool requestStarted = false;
    bool certificateRejected = false;

    ~AsyncRequest() {
        if (extraRoots) CertCloseStore(extraRoots, 0);
    }

    void signal(DWORD err, DWORD n) {
        std::lock_guard lock(mu);
        completed = true;
        error = err;
        bytes = n;
        cv.notify_all();
    }

    // Closes the handle once, whoever asks first.
    void close() {
        {
            std::lock_guard lock(mu);
            if (handleClosed) return;
            handleClosed = true;
        }
        WinHttpCloseHandle(handle);
    }

    // Starts one operation and waits for its completion: the bytes it read, or its error code.
    template <typename Start>
    std::expected<DWORD, DWORD> run(const base::Context& limit, Start&& start) {
        {
            std::lock_guard lock(mu);
            completed = false;
            error = 0;
            bytes = 0;
        }
        if (limit.done()) return std::unexpected(DWORD{ERROR_WINHTTP_OPERATION_CANCELLED});
        if (!start()) return std::unexpected(GetLastError());
        // A Context notices its deadline only when asked, so the wait asks at the deadline; done()
        // runs the Context's callbacks, which take mu, hence the unlock around it.
        auto deadline = limit.deadline().value_or(base::Context::Clock::time_point::max());
        std::unique_lock lock(mu);
        while (!completed && !stop) {
            if (cv.wait_until(lock, deadline) == std::cv_status::timeout) {
                lock.unlock();
                bool ended = limit.done();
                lock.lock();
                if (ended) stop = true;
            }
        }
        if (!completed) {
            lock.unlock();
            close();
            return std::unexpected(DWORD{ERROR_WINHTTP_OPERATION_CANCELLED});
        }
        if (error) return std::unexpected(error);
        return bytes;
    }
};

// The failure a WinHTTP error code means for an exchange whose request may have started.
HttpFailure winHttpFailure(DWORD code, bool started) {
    std::string text = "WinHTTP error " + std::to_string(code);
    switch (code) {
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        case ERROR_WINHTTP_CANNOT_CONNECT:
            return HttpFailure{Kind::Connect, text + ": cannot connect", false};
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
            return HttpFailure{Kind::Tls, text + ": TLS failure", false};
        case ERROR_WINHTTP_TIMEOUT:
            return HttpFailure{Kind::Timeout, text + ": timed out", started};
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
        case ERROR_WINHTTP_INVALID_URL:
            return HttpFailure{Kind::BadURL, text + ": invalid URL", false};
        default:
            return HttpFailure{Kind::Transport, text, started};
    }
}

// Why an operation of the exchange failed: the limit or the caller ended it, the certificate
// check closed the handle, or WinHTTP reported the error code.
HttpFailure failureOf(const base::Context& ctx, const base::Context& limit, AsyncRequest& req, DWORD code) {
    bool started, rejected, stopped;
    {
        std::lock_guard lock(req.mu);
        started = req.requestStarted;
        rejected = req.certificateRejected;
        stopped = req.stop;
    }
    if (stopped || limit.done()) {
        if (ctx.done() && !ctx.deadlineExceeded()) return HttpFailure{Kind::Cancelled, "request cancelled", started};
        return HttpFailure{Kind::Timeout, "request timed out", started};
    }
    if (rejected) return HttpFailure{Kind::Tls, "the server's certificate is not trusted", false};
    return winHttpFailure(code, started);
}

void CALLBACK onStatus(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    if (!context) return;
    auto* r = reinterpret_cast<AsyncRequest*>(context);
    switch (status) {
        case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST: {
            if (r->checkCertificate) {
                PCCERT_CONTEXT cert = nullptr;
                DWORD size = sizeof cert;
                bool ok = WinHttpQueryOption(handle, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) && cert &&
                          certificateAccepted(cert, r->host, r->extraRoots);
                if (cert) CertFreeCertificateContext(cert);
                if (!ok) {
                    // Closing the handle here keeps the request from being sent to an unverified peer.
                    {
                        std::lock_guard lock(r->mu);
                        r->certificateRejected = true;
                    }
                    r->close();
                    return;
                }
            }
            std::lock_guard lock(r->mu);
            r->requestStarted = true;
            return;
        }
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
            r->signal(0, 0);
            return;
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
            r->signal(0, length);
            return;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
            auto* result = static_cast<WINHTTP_ASYNC_RESULT*>(info);
            r->signal(result && result->dwError ? result->dwError : ERROR_WINHTTP_INTERNAL_ERROR, 0);
            return;
        }
        case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: {
            std::shared_ptr<AsyncRequest> last;  // released after the lock, possibly the last owner
            {
                std::lock_guard lock(r->mu);
                if (!r->completed) {
                    r->completed = true;
                    r->error = ERROR_WINHTTP_OPERATION_CANCELLED;
                }
                last = std::move(r->self);
                r->cv.notify_all();
            }
            return;
        }
        default:
            return;
    }
}

struct Handle {
    HINTERNET h = nullptr;
    Handle() = default;
    explicit Handle(HINTERNET handle) : h(handle) {}
    Handle(Handle&& other) noexcept : h(std::exchange(other.h, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        std::swap(h, other.h);
        return *this;
    }
    ~Handle() {
        if (h) WinHttpCloseHandle(h);
    }
};

// How a session reaches the servers: the arguments of WinHttpOpen that concern the proxy.
struct ProxyChoice {
    DWORD access = WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY;
    std::wstring proxy;   // "host:port" for a named proxy
    std::wstring bypass;  // empty: none

    auto operator<=>(const ProxyChoice&) const = default;
};

// Where a request goes, from its URL.
struct Target {
    bool https = false;
    std::wstring host;
    std::wstring path;  // with the query; "/" when the URL has none
    INTERNET_PORT port = 0;
};

// The target of an http or https URL with a host; nullopt for any other.
std::optional<Target> crackTarget(const std::string& text) {
    std::wstring url = widen(text);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
        static_cast<DWORD>(-1);
    if (url.empty() || !WinHttpCrackUrl(url.c_str(), 0, 0, &parts) ||
        (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) ||
        parts.dwHostNameLength == 0) {
        return std::nullopt;
    }
    Target target;
    target.https = parts.nScheme == INTERNET_SCHEME_HTTPS;
    target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    target.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    if (parts.lpszExtraInfo) target.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (target.path.empty()) target.path = L"/";
    target.port = parts.nPort;
    return target;
}

// The answer's headers from WinHTTP's raw text, without the status line.
HttpHeaders responseHeaders(HINTERNET h) {
    HttpHeaders headers;
    DWORD size = 0;
    WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                        WINHTTP_NO_HEADER_INDEX);
    if (size == 0) return headers;
    std::wstring raw(size / sizeof(wchar_t), L'\0');
    if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
        return headers;
    }
    std::string text = narrow(std::wstring_view(raw.data(), size / sizeof(wchar_t)));
    std::istringstream lines(text);
    std::string line;
    bool first = true;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (first) {  // the status line
            first = false;
            continue;
        }
        auto colon = line.find(':');
        if (line.empty() || colon == std::string::npos || colon == 0) continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
        headers.emplace_back(line.substr(0, colon), value);
    }
    return headers;
}

class WinHttpClient final : public HttpClient {
public:
    explicit WinHttpClient(HttpClientOptions options) : options_(std::move(options)) {}
    HttpResult send(const base::Context& ctx, const HttpRequest& request) override;

private:
    // The proxy for a request to an http or https URL, from the options or the environment as it
    // is now.
    ProxyChoice proxyChoice(bool https) const;
    HINTERNET openSession(const ProxyChoice& choice) const;
    // The kept session for that proxy choice, opened at its first use; nullptr when WinHTTP
    // cannot open one. It stays open until the client goes.
    HINTERNET keptSession(const ProxyChoice& choice);
    // One exchange without following redirects, bounded by limit.
    HttpResult sendOnce(const base::Context& ctx, const base::Context& limit, const HttpRequest& request);
    // The request handle on the connection with its options, trusted roots, headers and body, in
    // asynchronous mode with this file's status callback.
    std::expected<std::shared_ptr<AsyncRequest>, HttpFailure> openRequest(HINTERNET connection, const Target& target,
                                                                          const HttpRequest& request) const;
    // Sends the request and receives the answer on an opened handle.
    HttpResult exchange(const base::Context& ctx, const base::Context& limit, AsyncRequest& req,
                        const HttpRequest& request);
    // Reads the answer's body into the response, or hands it to the request's receiver.
    HttpResult readBody(const base::Context& ctx, const base::Context& limit, AsyncRequest& req,
                        const HttpRequest& request, HttpResponse response);
    HttpClientOptions options_;
    std::mutex sessionsMu_;
    std::map<ProxyChoice, Handle> sessions_;  // guarded by sessionsMu_
};

ProxyChoice WinHttpClient::proxyChoice(bool https) const {
    // WinHTTP wants "host:port"; the options and the variables usually carry a scheme in front.
    auto hostAndPort = [](std::string text) {
        if (auto p = text.find("://"); p != std::string::npos) text = text.substr(p + 3);
        while (!text.empty() && text.back() == '/') text.pop_back();
        return widen(text);
    };
    if (!options_.proxy.empty()) return {WINHTTP_ACCESS_TYPE_NAMED_PROXY, hostAndPort(options_.proxy), {}};
    if (!options_.proxyFromEnvironment) return {WINHTTP_ACCESS_TYPE_NO_PROXY, {}, {}};
    std::string proxy = https ? envValue("HTTPS_PROXY") : envValue("HTTP_PROXY");
    if (proxy.empty()) proxy = https ? envValue("https_proxy") : envValue("http_proxy");
    if (proxy.empty()) return {WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, {}, {}};
    std::string bypass = envValue("NO_PROXY");
    if (bypass.empty()) bypass = envValue("no_proxy");
    std::replace(bypass.begin(), bypass.end(), ',', ';');
    bypass = bypass.empty() ? "<local>" : bypass + ";<local>";
    return {WINHTTP_ACCESS_TYPE_NAMED_PROXY, hostAndPort(proxy), widen(bypass)};
}

HINTERNET WinHttpClient::openSession(const ProxyChoice& choice) const {
    std::wstring agent = widen(options_.userAgent);
    const wchar_t* agentPtr = agent.empty() ? L"Corvalet" : agent.c_str();
    if (choice.access == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
        return WinHttpOpen(agentPtr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, choice.proxy.c_str(),
                           choice.bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : choice.bypass.c_str(), WINHTTP_FLAG_ASYNC);
    }
    HINTERNET session =
        WinHttpOpen(agentPtr, choice.access, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (!session && choice.access == WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY) {
        // Before Windows 8.1 automatic proxy is not offered; the default proxy settings are.
        session = WinHttpOpen(agentPtr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    }
    return session;
}

HINTERNET WinHttpClient::keptSession(const ProxyChoice& choice) {
    std::lock_guard lock(sessionsMu_);
    auto found = sessions_.find(choice);
    if (found != sessions_.end()) return found->second.h;
    Handle opened{openSession(choice)};
    if (!opened.h) return nullptr;
    return sessions_.emplace(choice, std::move(opened)).first->second.h;
}

std::expected<std::shared_ptr<AsyncRequest>, HttpFailure> WinHttpClient::openRequest(HINTERNET connection,
                                                                                     const Target& target,
                                                                                     const HttpRequest& request) const {
    std::wstring method = widen(request.method.empty() ? std::string("GET") : request.method);
    auto req = std::make_shared<AsyncRequest>();
    req->host = target.host;
    req->handle = WinHttpOpenRequest(connection, method.c_str(), target.path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                     WINHTTP_DEFAULT_ACCEPT_TYPES, target.https ? WINHTTP_FLAG_SECURE : 0);
    if (!req->handle) return std::unexpected(HttpFailure{Kind::BadURL, "invalid URL", false});
    HINTERNET h = req->handle;
    DWORD_PTR contextValue = reinterpret_cast<DWORD_PTR>(req.get());
    WinHttpSetOption(h, WINHTTP_OPTION_CONTEXT_VALUE, &contextValue, sizeof contextValue);
    if (WinHttpSetStatusCallback(
            h, onStatus,
            WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_SEND_REQUEST | WINHTTP_CALLBACK_FLAG_HANDLES,
            0) == WINHTTP_INVALID_STATUS_CALLBACK) {
        WinHttpCloseHandle(h);
        return std::unexpected(HttpFailure{Kind::Transport, "could not start WinHTTP", false});
    }
    req->self = req;  // released when WinHTTP reports the handle closed

    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(h, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    DWORD decompress = WINHTTP_DECOMPRESSION_FLAG_ALL;
    WinHttpSetOption(h, WINHTTP_OPTION_DECOMPRESSION, &decompress, sizeof decompress);

    if (!detail::mayRepeat(request)) {
        DWORD feature = WINHTTP_DISABLE_KEEP_ALIVE;
        WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &feature, sizeof feature);
    }

    // The check here runs on every request, also on a kept connection that an earlier request's
    // check let through: the files may have changed since.
    if (target.https && std::ranges::any_of(options_.extraCAFiles, [](const auto& f) { return !f.empty(); })) {
        req->checkCertificate = true;
        req->extraRoots = loadExtraRoots(options_.extraCAFiles);
        DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
        WinHttpSetOption(h, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
    }

    for (const auto& [name, value] : request.headers) req->headerText += widen(name) + L": " + widen(value) + L"\r\n";
    req->body = request.body;
    return req;
}

HttpResult WinHttpClient::send(const base::Context& ctx, const HttpRequest& request) {
    auto budget = detail::requestBudget(ctx, request, options_);
    if (!budget) return std::unexpected(budget.error());
    // The overall limit and the caller's cancellation both end this child context, which spans
    // every redirect.
    auto limit = base::Context::withTimeout(ctx, *budget);
    // Redirects are followed here rather than by WinHTTP, so that methods, headers and the final
    // URL come out the same as with the other platform's client.
    return detail::followRedirects(request, options_,
                                   [&](const HttpRequest& hop) { return sendOnce(ctx, limit, hop); });
}

HttpResult WinHttpClient::sendOnce(const base::Context& ctx, const base::Context& limit, const HttpRequest& request) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        limit.deadline().value_or(base::Context::Clock::now() + options_.timeout) - base::Context::Clock::now());
    if (limit.done() || left.count() <= 0) {
        if (ctx.done() && !ctx.deadlineExceeded())
            return std::unexpected(HttpFailure{Kind::Cancelled, "request cancelled", false});
        return std::unexpected(HttpFailure{Kind::Timeout, "request timed out", false});
    }
    auto target = crackTarget(request.url);
    if (!target) return std::unexpected(HttpFailure{Kind::BadURL, "invalid URL", false});

    ProxyChoice choice = proxyChoice(target->https);
    Handle ownSession;
    HINTERNET session = nullptr;
    if (detail::mayRepeat(request)) {
        session = keptSession(choice);
    } else {
        ownSession.h = openSession(choice);
        session = ownSession.h;
    }
    if (!session) return std::unexpected(HttpFailure{Kind::Transport, "could not start WinHTTP", false});
    // WinHTTP hands a closed handle's children on until they close, so these may go when this
    // function returns, before WinHTTP reports the request handle closed.
    Handle connection{WinHttpConnect(session, target->host.c_str(), target->port, 0)};
    if (!connection.h) return std::unexpected(HttpFailure{Kind::BadURL, "invalid URL", false});
    auto opened = openRequest(connection.h, *target, request);
    if (!opened) return std::unexpected(opened.error());
    std::shared_ptr<AsyncRequest> req = std::move(*opened);
    // The limits go on the request, not on the session that other requests share.
    int ms = static_cast<int>(std::min<long long>(left.count(), 0x7fffffff));
    WinHttpSetTimeouts(req->handle, ms, ms, ms, ms);

    // The end of the limit wakes the waits; the handle is closed on every way out.
    auto callbackId = limit.onDone([req] {
        std::lock_guard lock(req->mu);
        req->stop = true;
        req->cv.notify_all();
    });
    struct Cleanup {
        const base::Context& limit;
        base::Context::CallbackId id;
        AsyncRequest& req;
        ~Cleanup() {
            limit.removeCallback(id);
            req.close();
        }
    } cleanup{limit, callbackId, *req};
    return exchange(ctx, limit, *req, request);
}

HttpResult WinHttpClient::exchange(const base::Context& ctx, const base::Context& limit, AsyncRequest& req,
                                   const HttpRequest& request) {
    HINTERNET h = req.handle;
    auto failure = [&](DWORD code) -> HttpResult { return std::unexpected(failureOf(ctx, limit, req, code)); };
    DWORD bodySize = static_cast<DWORD>(req.body.size());
    DWORD_PTR contextValue = reinterpret_cast<DWORD_PTR>(&req);
    auto sent = req.run(limit, [&] {
        return WinHttpSendRequest(h, req.headerText.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : req.headerText.c_str(),
                                  req.headerText.empty() ? 0 : static_cast<DWORD>(-1L),
                                  bodySize ? req.body.data() : WINHTTP_NO_REQUEST_DATA, bodySize, bodySize,
                                  contextValue);
    });
    if (!sent) return failure(sent.error());
    auto received = req.run(limit, [&] { return WinHttpReceiveResponse(h, nullptr); });
    if (!received) return failure(received.error());

    HttpResponse response;
    DWORD status = 0, size = sizeof status;
    if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &status, &size, WINHTTP_NO_HEADER_INDEX)) {
        return failure(GetLastError());
    }
    response.status = static_cast<int>(status);
    response.headers = responseHeaders(h);
    response.finalURL = request.url;
    if (request.skipBody) return response;
    // An answer to HEAD has no body, but WinHTTP puts the connection back in its pool only once
    // the end of the body has been read: the read below ends at once.
    return readBody(ctx, limit, req, request, std::move(response));
}

HttpResult WinHttpClient::readBody(const base::Context& ctx, const base::Context& limit, AsyncRequest& req,
                                   const HttpRequest& request, HttpResponse response) {
    detail::BodySink sink;
    sink.start(detail::bodyCap(request, options_), request.truncateBody, false);
    sink.streamTo(request);
    sink.setHead(response.status, response.headers);
    req.buffer.assign(64 * 1024, '\0');
    for (;;) {
        auto read = req.run(limit, [&] {
            return WinHttpReadData(req.handle, req.buffer.data(), static_cast<DWORD>(req.buffer.size()), nullptr);
        });
        if (!read) return std::unexpected(failureOf(ctx, limit, req, read.error()));
        if (*read == 0) break;
        if (!sink.append(std::string_view(req.buffer.data(), *read))) break;
    }
    if (sink.refused()) return std::unexpected(HttpFailure{Kind::Transport, "the receiver stopped the transfer", true});
    if (sink.tooLarge) {
        return std::unexpected(HttpFailure{
            Kind::BodyTooLarge,
            "response body larger than " + std::to_string(detail::bodyCap(request, options_)) + " bytes", true});
    }
    response.body = std::move(sink.body);
    response.bodyTruncated = sink.truncated;
    return response;
}

}  // namespace

std::shared_ptr<HttpClient> makeHttpClient(HttpClientOptions options) {
    return std::make_shared<WinHttpClient>(std::move(options));
}

namespace detail {

std::string environmentText(const char* name) {
    std::wstring wideName = widen(name);
    DWORD size = ::GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
    if (size == 0) return {};
    std::wstring value(size, L'\0');
    DWORD got = ::GetEnvironmentVariableW(wideName.c_str(), value.data(), size);
    if (got == 0 || got >= size) return {};
    value.resize(got);
    return narrow(value);
}

}  // namespace detail

}  // namespace corvalet::platform
