/*
 * Takes the profile line out of Codex's configuration, with a copy written first. The edit is made
 * in memory, and the file itself is changed last, so a failure in an earlier step leaves it as it
 * was.
 */
#include "diagnosis/fixes.h"

#include "base/path_text.h"
#include "toolcfg/atomic.h"
#include "toolcfg/links.h"
#include "toolcfg/manager.h"
#include "toolcfg/tomledit.h"

namespace corvalet::diagnosis {

std::optional<std::string> withoutTopLevelKey(std::string_view text, std::string_view key) {
    auto doc = toolcfg::parseTOMLText(text);
    auto line = doc.topLine(key);
    if (!line) return std::nullopt;
    doc.delTopKey(key);
    return doc.String();
}

std::filesystem::path fixBackupPath(const std::filesystem::path& dataDir, std::string_view stamp) {
    // Only the stamp tells copies apart: the same stamp gives the same path.
    return dataDir / "backups" / "codex" / ("config.toml." + std::string(stamp) + ".before-fix");
}

base::Result<std::filesystem::path> removeProfileLine(toolcfg::Manager& manager, const std::filesystem::path& dataDir,
                                                      std::string_view stamp) {
    auto path = CV_TRY(manager.ConfigPath("codex"));
    auto current = CV_TRY(toolcfg::readToolFile(path));
    if (!current) return base::fail("config.toml 不存在，没有需要删除的行");
    // Worked out before the copy is made, so a file without the line leaves no needless copy
    // behind.
    auto next = withoutTopLevelKey(*current, "profile");
    if (!next) return base::fail("config.toml 顶层已经没有 profile 这一行");
    auto copy = fixBackupPath(dataDir, stamp);
    if (auto st = toolcfg::writeFileAtomic(copy, *current); !st) {
        return base::fail("备份原文件失败，没有修改任何文件：" + st.error().text());
    }
    auto record = manager.Active("codex");
    // Only a "merge" record goes through the manager; with another mode, or no record, the file is
    // written directly.
    if (record && record->Mode == "merge") {
        if (auto saved = manager.SaveKeyView("codex", *next); !saved) return base::fail(saved.error());
    } else {
        CV_TRY_STATUS(toolcfg::writeFileAtomic(path, *next));
    }
    return copy;
}

}  // namespace corvalet::diagnosis
