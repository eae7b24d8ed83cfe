// Profiles and switching: the profile list shown to the user and the moves of a tool between a
// service key, a custom configuration and the tool's own configuration.
#include "appcore/core.h"

#include "appcore/text.h"
#include "config/build_config.h"

namespace corvalet::appcore {
using base::Result;
using base::Status;

// Moves a tool between profiles in a fixed order: the takeover manager changes the tool's files,
// the choice is recorded in the state's Current map, and the profile list goes to the page. A
// failing step ends the switch, so a choice is not recorded unless the file work succeeded.
// Current holds "official", a "key:" id or a custom id, and the key configuration methods compare
// it with the id they are given. Methods ending in Locked expect the caller to hold mu, which is
// not recursive.
Status checkTool(std::string_view tool) { return toolcfg::checkTool(tool); }

void Core::viewState(const std::function<void(const State&)>& reader) {
    if (StateStore) {
        StateStore->view(reader);
    } else {
        // Readers get an empty state instead of a null, so none of them has to test for a missing
        // store; they find no current profile and no custom ones.
        static const State empty;
        reader(empty);
    }
}

Status Core::updateState(const std::function<Status(State&)>& changer) {
    // Unlike a read, a write without a store is an error, so a change is not lost silently.
    if (!StateStore) return base::fail("本地业务尚未初始化");
    return StateStore->update(changer);
}

std::string Core::currentOf(std::string_view tool) {
    std::string out;
    viewState([&](const State& s) {
        // Copied inside the reader, so nothing refers to the state once the view has ended. A tool
        // without an entry yields an empty string, not "official".
        if (auto it = s.Current.find(std::string(tool)); it != s.Current.end()) out = it->second;
    });
    return out;
}

std::optional<KeyRef> Core::keyByID(std::string_view id) {
    if (!Keys) return std::nullopt;
    // Inactive keys are found as well; a caller that cares has to test Active, as SwitchProfile
    // does.
    for (auto& k : Keys()) {
        if (k.ID == id) return k;
    }
    return std::nullopt;
}

void Core::emit(std::string_view name, const nlohmann::json& payload) {
    if (Emit) Emit(std::string(name), payload);
}

void Core::emitProfilesLocked() {
    lastProfilesSent_ = nlohmann::json(profileStateLocked());
    emit(kProfilesUpdated, lastProfilesSent_);
}

void Core::emitProfilesIfChangedLocked() {
    nlohmann::json now = profileStateLocked();
    // Compares the whole serialized list, so a renamed key or another endpoint counts as a change.
    // lastProfilesSent_ starts as a JSON null, so the first call sends.
    if (now == lastProfilesSent_) return;
    lastProfilesSent_ = std::move(now);
    emit(kProfilesUpdated, lastProfilesSent_);
}

ProfileState Core::profileStateLocked() {
    std::string endpoint = ActiveEndpoint();
    // Qualified because inside the class the plain name ProfileState means the method.
    appcore::ProfileState out;
    // Copied out so that the key source below is called after the view of the state has ended.
    std::vector<CustomProfile> custom;
    viewState([&](const State& s) {
        out.Current = s.Current;
        if (s.Custom) custom = *s.Custom;
    });
    if (Keys) {
        for (auto& k : Keys()) {
            // A deactivated key drops out of the list, although Current may still name it.
            if (!k.Active) continue;
            // Key id "7" becomes profile "key:7". App stays empty because a key is not tied to one
            // tool, while a custom profile names its own.
            out.Profiles.push_back({.ID = std::string(kKeyProfilePrefix) + k.ID,
                                    .Kind = "corvalet",
                                    .App = "",
                                    .Name = k.Name,
                                    .KeyID = k.ID,
                                    .KeyName = k.Name,
                                    .Endpoint = endpoint,
                                    .BaseURL = ""});
        }
    }
    for (auto& c : custom) {
        out.Profiles.push_back({.ID = c.ID, .Kind = "custom", .App = c.App, .Name = c.Name, .BaseURL = c.BaseURL});
    }
    return out;
}

std::optional<CustomProfile> Core::customLocked(std::string_view id) {
    std::optional<CustomProfile> found;
    viewState([&](const State& s) {
        if (!s.Custom) return;
        for (auto& c : *s.Custom) {
            if (c.ID == id) found = c;  // the last one wins if ever several
        }
    });
    return found;
}

ProfileState Core::ProfileState() {
    std::lock_guard lock(mu);
    return profileStateLocked();
}

Status Core::SwitchToKey(std::string_view tool, std::string_view keyID, std::string_view /*keyName*/,
                         std::string_view keyText) {
    std::lock_guard lock(mu);
    CV_TRY_STATUS(checkTool(tool));
    if (keyID.empty()) return base::fail("缺少密钥编号");
    std::string text(keyText);
    // The key source's full text wins over what the caller passed.
    if (auto k = keyByID(keyID); k && !k->Key.empty()) text = k->Key;
    // Checked before the takeover manager is called, so text that cannot be a key leaves the
    // tool's files as they were.
    if (text.empty() || !text.starts_with(config::kKeyPrefix)) {
        return base::fail("拿不到这把密钥的完整内容，请刷新密钥列表后再试");
    }
    // ActiveEndpoint is called with mu held, here and in profileStateLocked, so it must not take
    // that lock itself.
    CV_TRY_STATUS(Takeover->ApplyKey(tool, ActiveEndpoint(), text));
    std::string id = std::string(kKeyProfilePrefix) + std::string(keyID);
    CV_TRY_STATUS(updateState([&](State& s) {
        s.Current[std::string(tool)] = id;
        return Status{};
    }));
    emitProfilesLocked();
    return {};
}

Status Core::SwitchProfile(std::string_view tool, std::string_view profileID) {
    CV_TRY_STATUS(checkTool(tool));

    // An empty id means the tool's own configuration too; both spellings are recorded as
    // "official".
    if (profileID.empty() || profileID == kOfficial) {
        std::lock_guard lock(mu);
        CV_TRY_STATUS(Takeover->Restore(tool));
        CV_TRY_STATUS(updateState([&](State& s) {
            s.Current[std::string(tool)] = std::string(kOfficial);
            return Status{};
        }));
        emitProfilesLocked();
        return {};
    }

    if (profileID.starts_with(kKeyProfilePrefix)) {
        // Looked up without the lock: SwitchToKey takes it.
        auto k = keyByID(profileID.substr(kKeyProfilePrefix.size()));
        // The key text passed here is only a fallback: SwitchToKey looks the key up again under
        // the lock and prefers what it finds then.
        if (k && k->Active) return SwitchToKey(tool, k->ID, k->Name, k->Key);
        return base::fail("这把密钥不存在或已停用，请刷新密钥列表");
    }

    std::lock_guard lock(mu);
    auto c = customLocked(profileID);
    if (!c) return base::fail("找不到这个自定义配置");
    if (c->App != tool) return base::fail(base::errorf("这个自定义配置属于 %s，不能用在 %s 上", {c->App, tool}));
    std::string text;
    // ValidateCustom refuses a profile without this file, so a saved one normally has it;
    // otherwise text stays empty.
    if (auto it = c->Files.find(toolcfg::DisplayPath(tool)); it != c->Files.end()) text = it->second;
    CV_TRY_STATUS(Takeover->ApplyCustom(tool, text));
    CV_TRY_STATUS(updateState([&](State& s) {
        s.Current[std::string(tool)] = c->ID;
        return Status{};
    }));
    emitProfilesLocked();
    return {};
}

Result<KeyProfileConfig> Core::GetKeyProfileConfig(std::string_view profileID, std::string_view tool) {
    CV_TRY_STATUS(checkTool(tool));
    // The view is read for the tool, not for the key, so it belongs to this profile only while the
    // tool uses it: asking for "key:7" while Current says "key:9" is refused. The prefix test also
    // turns away "official" and custom ids that do match.
    if (currentOf(tool) != profileID || !profileID.starts_with(kKeyProfilePrefix)) {
        return base::fail("这个应用现在没有使用这把密钥，请先切换到它再查看配置");
    }
    auto view = CV_TRY(Takeover->KeyView(tool));
    KeyProfileConfig out{.ProfileID = std::string(profileID), .App = std::string(tool)};
    // A key that has left the list only leaves Name empty; the configuration is still returned.
    if (auto k = keyByID(profileID.substr(kKeyProfilePrefix.size()))) out.Name = k->Name;
    out.Files.push_back(std::move(view));
    return out;
}

Result<SaveKeyProfileResult> Core::SaveKeyProfileConfig(std::string_view profileID, std::string_view tool,
                                                        std::string_view name, const FileTexts& files) {
    // Held from the test of the current profile to the write, so a switch cannot come between them
    // and send this text into another profile's file.
    std::lock_guard lock(mu);
    CV_TRY_STATUS(checkTool(tool));
    if (currentOf(tool) != profileID || !profileID.starts_with(kKeyProfilePrefix)) {
        return base::fail("这个应用现在没有使用这把密钥，请先切换到它再保存配置");
    }
    auto it = files.find(toolcfg::DisplayPath(tool));
    if (it == files.end()) return base::fail("缺少配置文件内容");
    SaveKeyProfileResult out;
    out.Ignored = CV_TRY(Takeover->SaveKeyView(tool, it->second));
    if (auto k = keyByID(profileID.substr(kKeyProfilePrefix.size()))) {
        std::string_view wanted = trimSpace(name);
        // Renaming a key is the site's business; the name is never stored or sent anywhere.
        if (!wanted.empty() && wanted != k->Name) {
            // Reported inside a successful result, because the configuration has already been
            // saved by this point.
            out.RenameError = "客户端暂不支持重命名密钥，请到网站的「API 密钥」页修改名称";
        }
    }
    return out;
}

}  // namespace corvalet::appcore
