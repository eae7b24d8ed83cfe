// Custom configurations: whole tool files written by the user and kept under a name.
#include "appcore/core.h"

#include "appcore/text.h"
#include "base/crypto.h"

namespace corvalet::appcore {
using base::Result;
using base::Status;

namespace {

// Only the member of the configuration's own tool is kept.
FileTexts reduceFiles(std::string_view tool, const FileTexts& files) {
    FileTexts out;
    std::string path = toolcfg::DisplayPath(tool);
    // Other paths sent by the page are dropped. Both callers run ValidateCustom first, so for them
    // the path is present and the result has exactly one entry.
    if (auto it = files.find(path); it != files.end()) out[path] = it->second;
    return out;
}

}  // namespace

Result<std::string> cleanName(std::string_view name) {
    std::string_view trimmed = trimSpace(name);
    if (trimmed.empty()) return base::fail("请填写配置名称");
    // Counts code points, not bytes: 40 Chinese characters take 120 bytes in UTF-8 and still pass,
    // a 41st does not. Surrounding white space is already gone.
    if (codePoints(trimmed) > 40) return base::fail("配置名称最长 40 个字");
    return std::string(trimmed);
}

// Eight random bytes give 16 hexadecimal digits, 23 characters with the prefix. The prefix also
// keeps these ids apart from "key:" ids and "official" when SwitchProfile picks its branch.
std::string newID() { return std::string(kCustomProfilePrefix) + base::hexEncode(base::randomBytes(8)); }

Result<std::vector<toolcfg::Template>> Core::CustomTemplates(std::string_view tool) {
    CV_TRY_STATUS(checkTool(tool));
    return Takeover->Templates(tool, ActiveEndpoint());
}

Status Core::ValidateCustom(std::string_view tool, const FileTexts& files) {
    // Takes no lock, because AddCustom and UpdateCustom call this while holding mu; locking it
    // here again would deadlock them.
    CV_TRY_STATUS(checkTool(tool));
    auto it = files.find(toolcfg::DisplayPath(tool));
    if (it == files.end() || trimSpace(it->second).empty()) return base::fail("配置内容不能为空");
    return Takeover->ValidateText(tool, it->second);
}

Result<std::string> Core::AddCustom(std::string_view tool, std::string_view name, const FileTexts& files,
                                    std::string_view baseURL) {
    std::lock_guard lock(mu);
    CV_TRY_STATUS(ValidateCustom(tool, files));
    std::string cleaned = CV_TRY(cleanName(name));
    CustomProfile p{.ID = newID(),
                    .App = std::string(tool),
                    .Name = std::move(cleaned),
                    .BaseURL = std::string(baseURL),
                    .Files = reduceFiles(tool, files)};
    CV_TRY_STATUS(updateState([&](State& s) {
        // The list is optional and may be absent until the first configuration is added.
        if (!s.Custom) s.Custom.emplace();
        s.Custom->push_back(p);
        return Status{};
    }));
    // Adding does not switch the tool; the caller can pass this id to SwitchProfile for that.
    return p.ID;
}

Result<CustomConfigDetail> Core::GetCustom(std::string_view id) {
    std::lock_guard lock(mu);
    auto c = customLocked(id);
    if (!c) return base::fail("找不到这个自定义配置");
    return CustomConfigDetail{.ID = c->ID, .App = c->App, .Name = c->Name, .BaseURL = c->BaseURL, .Files = c->Files};
}

Status Core::UpdateCustom(std::string_view id, std::string_view tool, std::string_view name, const FileTexts& files,
                          std::string_view baseURL) {
    std::lock_guard lock(mu);
    auto c = customLocked(id);
    if (!c) return base::fail("找不到这个自定义配置");
    // The stored file is keyed by the tool's own display path, so a profile moved to another tool
    // would no longer match its content.
    if (c->App != tool) return base::fail("不能改变自定义配置所属的应用");
    CV_TRY_STATUS(ValidateCustom(tool, files));
    std::string cleaned = CV_TRY(cleanName(name));
    FileTexts reduced = reduceFiles(tool, files);
    // A configuration in use is rewritten into the tool file at once.
    if (currentOf(tool) == id) CV_TRY_STATUS(Takeover->ApplyCustom(tool, reduced.at(toolcfg::DisplayPath(tool))));
    // Comes after the tool file, so when that write fails the stored configuration keeps its old
    // text.
    return updateState([&](State& s) {
        if (!s.Custom) return Status{};
        for (auto& p : *s.Custom) {
            // No early exit: should several entries share the id, all are updated, so customLocked
            // finds the new content whichever it picks.
            if (p.ID != id) continue;
            p.Name = cleaned;
            p.BaseURL = std::string(baseURL);
            p.Files = reduced;
        }
        return Status{};
    });
}

Status Core::RemoveCustom(std::string_view id) {
    std::lock_guard lock(mu);
    auto c = customLocked(id);
    // Removing an unknown id counts as success, so a repeated delete is no error.
    if (!c) return {};
    // Without this, Current would name a profile that can no longer be found. Switches hold mu as
    // well, so the profile cannot come into use between this test and the removal.
    if (currentOf(c->App) == id) {
        return base::fail("这个配置正在使用，请先把应用切回官方配置或其他配置，再删除");
    }
    return updateState([&](State& s) {
        if (!s.Custom) return Status{};
        std::erase_if(*s.Custom, [&](const CustomProfile& p) { return p.ID == id; });
        return Status{};
    });
}

}  // namespace corvalet::appcore
