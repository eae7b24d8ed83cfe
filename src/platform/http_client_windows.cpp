// The HTTP client on WinHTTP, in synchronous mode. A blocked WinHTTP call is ended by closing its
// request handle from another thread, so cancellation and the overall time limit both run through
// one child Context whose end closes the handle.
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
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/http_client.h"
#include "platform/http_client_internal.h"

namespace corvalet::platform {

namespace {

using Kind = HttpFailure::Kind;

std::wstring widen(std::string_view text) {
    if (text.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string envValue(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A memory store with every certificate of the PEM files.
HCERTSTORE loadExtraRoots(const std::vector<std::string>& files) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (!store) return nullptr;
    for (const auto& file : files) {
        std::string pem = readWhole(file);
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
            if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) continue;
            std::string der(size, '\0');
            if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                      reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr)) continue;
            CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), size,
                                             CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
        }
    }
    return store;
}

// The certificate chains to a root of the engine (nullptr: the system's) and fits the host name.
bool chainAccepted(HCERTCHAINENGINE engine, PCCERT_CONTEXT cert, const std::wstring& host) {
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(engine, cert, nullptr, cert->hCertStore, &para, 0, nullptr, &chain)) return false;
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    bool ok = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) && status.dwError == 0;
    CertFreeCertificateChain(chain);
    return ok;
}

bool certificateAccepted(PCCERT_CONTEXT cert, const std::wstring& host, HCERTSTORE extraRoots) {
    if (chainAccepted(nullptr, cert, host)) return true;
    if (!extraRoots) return false;
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = sizeof config;
    config.hExclusiveRoot = extraRoots;
    HCERTCHAINENGINE engine = nullptr;
    if (!CertCreateCertificateChainEngine(&config, &engine)) return false;
    bool ok = chainAccepted(engine, cert, host);
    CertFreeCertificateChainEngine(engine);
    return ok;
}

// The request handle, shared with the thread that ends the Context; whoever closes it first wins.
struct RequestHandle {
    std::mutex mu;
    HINTERNET handle = nullptr;
    bool closedFromOutside = false;
    void close(bool fromOutside) {
        std::lock_guard lock(mu);
        if (!handle) return;
        WinHttpCloseHandle(handle);
        handle = nullptr;
        closedFromOutside = fromOutside;
    }
};

// What the status callback sees of one request.
struct Progress {
    RequestHandle* request = nullptr;
    std::wstring host;
    HCERTSTORE extraRoots = nullptr;  // set only when the certificate is checked here
    bool requestStarted = false;
    bool certificateRejected = false;
};

void CALLBACK onStatus(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
    if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || !context) return;
    auto* p = reinterpret_cast<Progress*>(context);
    if (p->extraRoots) {
        PCCERT_CONTEXT cert = nullptr;
        DWORD size = sizeof cert;
        bool ok = WinHttpQueryOption(handle, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) && cert &&
                  certificateAccepted(cert, p->host, p->extraRoots);
        if (cert) CertFreeCertificateContext(cert);
        if (!ok) {
            p->certificateRejected = true;
            // Closing the handle here keeps the request from being sent to an unverified peer.
            p->request->close(false);
            return;
        }
    }
    p->requestStarted = true;
}

struct Handle {
    HINTERNET h = nullptr;
    ~Handle() {
        if (h) WinHttpCloseHandle(h);
    }
};

class WinHttpClient final : public HttpClient {
public:
    explicit WinHttpClient(HttpClientOptions options) : options_(std::move(options)) {}
    HttpResult send(const base::Context& ctx, const HttpRequest& request) override;

private:
    HINTERNET openSession(bool https) const;
    HttpClientOptions options_;
};

HINTERNET WinHttpClient::openSession(bool https) const {
    std::wstring agent = widen(options_.userAgent);
    const wchar_t* agentPtr = agent.empty() ? L"Corvalet" : agent.c_str();
    if (!options_.proxyFromEnvironment) {
        return WinHttpOpen(agentPtr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    }
    std::string proxy = https ? envValue("HTTPS_PROXY") : envValue("HTTP_PROXY");
    if (proxy.empty()) proxy = https ? envValue("https_proxy") : envValue("http_proxy");
    if (!proxy.empty()) {
        // WinHTTP wants "host:port"; the variables usually carry a scheme in front.
        if (auto p = proxy.find("://"); p != std::string::npos) proxy = proxy.substr(p + 3);
        while (!proxy.empty() && proxy.back() == '/') proxy.pop_back();
        std::string bypass = envValue("NO_PROXY");
        if (bypass.empty()) bypass = envValue("no_proxy");
        std::replace(bypass.begin(), bypass.end(), ',', ';');
        bypass = bypass.empty() ? "<local>" : bypass + ";<local>";
        std::wstring wproxy = widen(proxy), wbypass = widen(bypass);
        return WinHttpOpen(agentPtr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, wproxy.c_str(), wbypass.c_str(), 0);
    }
    HINTERNET session = WinHttpOpen(agentPtr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session) {
        // Before Windows 8.1 automatic proxy is not offered; the default proxy settings are.
        session = WinHttpOpen(agentPtr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    }
    return session;
}

HttpResult WinHttpClient::send(const base::Context& ctx, const HttpRequest& request) {
    auto budget = detail::requestBudget(ctx, request, options_);
    if (!budget) return std::unexpected(budget.error());

    std::wstring url = widen(request.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (url.empty() || !WinHttpCrackUrl(url.c_str(), 0, 0, &parts) ||
        (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) || parts.dwHostNameLength == 0) {
        return std::unexpected(HttpFailure{Kind::BadURL, "invalid URL", false});
    }
    bool https = parts.nScheme == INTERNET_SCHEME_HTTPS;
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    if (parts.lpszExtraInfo) path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";

    Handle session{openSession(https)};
    if (!session.h) return std::unexpected(HttpFailure{Kind::Transport, "could not start WinHTTP", false});
    int ms = static_cast<int>(std::min<long long>(budget->count(), 0x7fffffff));
    WinHttpSetTimeouts(session.h, ms, ms, ms, ms);
    Handle connection{WinHttpConnect(session.h, host.c_str(), parts.nPort, 0)};
    if (!connection.h) return std::unexpected(HttpFailure{Kind::BadURL, "invalid URL", false});

    std::wstring method = widen(request.method.empty() ? std::string("GET") : request.method);
    RequestHandle req;
    req.handle = WinHttpOpenRequest(connection.h, method.c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                    WINHTTP_DEFAULT_ACCEPT_TYPES, https ? WINHTTP_FLAG_SECURE : 0);
    if (!req.handle) return std::unexpected(HttpFailure{Kind::BadURL, "invalid URL", false});

    DWORD policy = options_.redirects == RedirectPolicy::Follow ? WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP
                                                                : WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(req.handle, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    DWORD maxRedirects = static_cast<DWORD>(std::max(0, options_.maxRedirects));
    WinHttpSetOption(req.handle, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &maxRedirects, sizeof maxRedirects);
    DWORD decompress = WINHTTP_DECOMPRESSION_FLAG_ALL;
    WinHttpSetOption(req.handle, WINHTTP_OPTION_DECOMPRESSION, &decompress, sizeof decompress);

    Progress progress;
    progress.request = &req;
    progress.host = host;
    HCERTSTORE extraRoots = nullptr;
    if (https && std::ranges::any_of(options_.extraCAFiles, [](const auto& f) { return !f.empty(); })) {
        extraRoots = loadExtraRoots(options_.extraCAFiles);
        if (extraRoots) {
            progress.extraRoots = extraRoots;
            DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
            WinHttpSetOption(req.handle, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
        }
    }
    struct StoreCloser {
        HCERTSTORE s;
        ~StoreCloser() {
            if (s) CertCloseStore(s, 0);
        }
    } storeCloser{extraRoots};
    WinHttpSetStatusCallback(req.handle, onStatus, WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0);

    std::wstring headerText;
    for (const auto& [name, value] : request.headers) headerText += widen(name) + L": " + widen(value) + L"\r\n";

    // The overall limit and the caller's cancellation both end this child context.
    auto limit = base::Context::withTimeout(ctx, *budget);
    auto callbackId = limit.onDone([&req] { req.close(true); });
    struct Detach {
        base::Context& c;
        base::Context::CallbackId id;
        RequestHandle& r;
        ~Detach() {
            c.removeCallback(id);
            r.close(false);
        }
    } detach{limit, callbackId, req};

    auto failure = [&](DWORD code) -> HttpResult {
        bool started = progress.requestStarted;
        if (req.closedFromOutside || limit.done()) {
            if (ctx.done() && !ctx.deadlineExceeded()) return std::unexpected(HttpFailure{Kind::Cancelled, "request cancelled", started});
            return std::unexpected(HttpFailure{Kind::Timeout, "request timed out", started});
        }
        if (progress.certificateRejected) {
            return std::unexpected(HttpFailure{Kind::Tls, "the server's certificate is not trusted", false});
        }
        std::string text = "WinHTTP error " + std::to_string(code);
        switch (code) {
            case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            case ERROR_WINHTTP_CANNOT_CONNECT:
                return std::unexpected(HttpFailure{Kind::Connect, text + ": cannot connect", false});
            case ERROR_WINHTTP_SECURE_FAILURE:
            case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
            case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
            case ERROR_WINHTTP_SECURE_INVALID_CA:
            case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
            case ERROR_WINHTTP_SECURE_INVALID_CERT:
            case ERROR_WINHTTP_SECURE_CERT_REVOKED:
            case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
                return std::unexpected(HttpFailure{Kind::Tls, text + ": TLS failure", false});
            case ERROR_WINHTTP_TIMEOUT:
                return std::unexpected(HttpFailure{Kind::Timeout, text + ": timed out", started});
            case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
            case ERROR_WINHTTP_INVALID_URL:
                return std::unexpected(HttpFailure{Kind::BadURL, text + ": invalid URL", false});
            default:
                return std::unexpected(HttpFailure{Kind::Transport, text, started});
        }
    };

    HINTERNET h = req.handle;
    if (limit.done()) return failure(ERROR_WINHTTP_OPERATION_CANCELLED);
    DWORD bodySize = static_cast<DWORD>(request.body.size());
    if (!WinHttpSendRequest(h, headerText.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headerText.c_str(),
                            headerText.empty() ? 0 : static_cast<DWORD>(-1L),
                            bodySize ? const_cast<char*>(request.body.data()) : WINHTTP_NO_REQUEST_DATA, bodySize, bodySize,
                            reinterpret_cast<DWORD_PTR>(&progress))) {
        return failure(GetLastError());
    }
    if (!WinHttpReceiveResponse(h, nullptr)) return failure(GetLastError());

    HttpResponse response;
    DWORD status = 0, size = sizeof status;
    if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
        return failure(GetLastError());
    }
    response.status = static_cast<int>(status);

    size = 0;
    WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size, WINHTTP_NO_HEADER_INDEX);
    if (size > 0) {
        std::wstring raw(size / sizeof(wchar_t), L'\0');
        if (WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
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
                response.headers.emplace_back(line.substr(0, colon), value);
            }
        }
    }

    size = 0;
    WinHttpQueryOption(h, WINHTTP_OPTION_URL, nullptr, &size);
    if (size > 0) {
        std::wstring final(size / sizeof(wchar_t), L'\0');
        if (WinHttpQueryOption(h, WINHTTP_OPTION_URL, final.data(), &size)) {
            final.resize(wcsnlen(final.c_str(), final.size()));
            response.finalURL = narrow(final);
        }
    }

    if (!request.skipBody && request.method != "HEAD") {
        detail::BodySink sink;
        sink.start(detail::bodyCap(request, options_), request.truncateBody, false);
        std::string buffer(64 * 1024, '\0');
        for (;;) {
            DWORD read = 0;
            if (limit.done()) return failure(ERROR_WINHTTP_OPERATION_CANCELLED);
            if (!WinHttpReadData(h, buffer.data(), static_cast<DWORD>(buffer.size()), &read)) return failure(GetLastError());
            if (read == 0) break;
            if (!sink.append(std::string_view(buffer.data(), read))) break;
        }
        if (sink.tooLarge) {
            return std::unexpected(HttpFailure{Kind::BodyTooLarge,
                                               "response body larger than " + std::to_string(detail::bodyCap(request, options_)) + " bytes",
                                               true});
        }
        response.body = std::move(sink.body);
        response.bodyTruncated = sink.truncated;
    }
    return response;
}

}  // namespace

std::shared_ptr<HttpClient> makeHttpClient(HttpClientOptions options) {
    return std::make_shared<WinHttpClient>(std::move(options));
}

}  // namespace corvalet::platform
