// Compiled by the tests "account_ignored_site_result_refused" and
// "platform_ignored_http_result_refused" (with DROP_SITE or DROP_HTTP), which expect the compiler
// to refuse the dropped result on line 15 or 17; without either, the file must build
// ("ignored_other_results_explicit_builds").
#include "account/site_error.h"
#include "platform/http_client.h"

namespace {
corvalet::account::SiteResult<int> fetch() { return 1; }
corvalet::platform::HttpResult send() { return corvalet::platform::HttpResponse{}; }
}  // namespace

int main() {
#if defined(DROP_SITE)
    fetch();
#elif defined(DROP_HTTP)
    send();
#endif
    (void)fetch();
    (void)send();
}
