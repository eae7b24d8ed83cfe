// The Core behind the page's profile, configuration and line methods.

#include "app/app.h"
#include "appcore/core.h"
#include "appcore/state.h"
#include "toolcfg/manager.h"

namespace corvalet::app {

namespace {
constexpr const char* kLineNames[] = {"主 API", "备用 API 1", "备用 API 2"};
}

std::vector<appcore::Line> App::lines() const {
    std::vector<appcore::Line> out;
    for (std::size_t i = 0; i < settings.lineURLs.size(); ++i) {
        std::string url = settings.lineURLs[i];
        while (!url.empty() && url.back() == '/') url.pop_back();
        // A line beyond the name table is named by its address, so no line is ever nameless.
        out.push_back({url, i < std::size(kLineNames) ? kLineNames[i] : url});
    }
    return out;
}

void App::makeCore(std::shared_ptr<appcore::Store> store, std::unique_ptr<toolcfg::Manager> takeover) {
    auto c = std::make_shared<appcore::Core>();
    c->St = std::move(store);
    c->TC = std::move(takeover);
    c->Lines = lines();
    c->Keys = [this] { return knownKeys(); };
    c->Emit = [this](std::string event, nlohmann::json payload) { emit(event, payload); };
    core = std::move(c);
}

}  // namespace corvalet::app
