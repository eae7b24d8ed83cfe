// One request to the line through the proxy a new terminal has: any answer means the proxy
// reaches the line; only a failure to get one counts.

#include "diagnosis/text.h"

#include "config/build_config.h"
#include "diagnosis/gather.h"
#include "platform/http_client.h"

namespace corvalet::diagnosis {

ProxyProbe probeThroughProxy(const std::string& variable, const std::string& proxy, const std::string& line) {
    ProxyProbe out{.proxy = proxy, .variable = variable, .line = line};
    platform::HttpClientOptions o;
    o.timeout = std::chrono::seconds(5);
    o.redirects = platform::RedirectPolicy::Never;
    o.maxBodyBytes = 64 * 1024;
    o.userAgent = "Corvalet-Doctor";
    o.proxy = proxy;
    if (*config::kExtraCAFile) o.extraCAFiles.push_back(config::kExtraCAFile);
    auto client = platform::makeHttpClient(o);
    platform::HttpRequest req{.url = line + "/v1/models", .timeout = std::chrono::seconds(5), .truncateBody = true};
    auto res = client->send(base::Context::withTimeout(base::Context::background(), std::chrono::seconds(6)), req);
    if (res) {
        out.ok = true;
        return out;
    }
    using K = platform::HttpFailure::Kind;
    const char* kind = res.error().kind == K::Timeout   ? "超时"
                       : res.error().kind == K::Connect ? "连接失败"
                       : res.error().kind == K::Tls     ? "TLS 握手失败"
                                                        : "请求失败";
    out.error = formatText("{}（{}）", kind, res.error().message);
    return out;
}

}  // namespace corvalet::diagnosis
