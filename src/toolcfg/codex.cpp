/*
 * Edits the model_provider entry and the managed provider section of a config.toml text, working
 * on the lines of a tomlDoc and handing the new text back to the caller. Apply and enforce first
 * refuse text they cannot change with certainty, then set the values and pass the result through
 * codexVerify, which parses it afresh. managedValue is the one source of the provider values, for
 * writing, comparing and the template alike. Restore instead copies the old lines out of the
 * backup.
 */
#include "toolcfg/codex.h"

namespace corvalet::toolcfg {
namespace {

// The value each provider key must hold.
std::string managedValue(std::string_view key, std::string_view baseURL) {
    // A key that matches no branch here gets kCodexWireAPI, so a key added to kCodexProviderKeys
    // needs a branch of its own unless it is to hold that value.
    if (key == "name") return std::string(kCodexProviderName);
    if (key == "base_url") return std::string(baseURL);
    if (key == "env_key") return std::string(kEnvKeyName);
    return std::string(kCodexWireAPI);
}

}  // namespace

base::Result<CodexApplied> codexApply(std::string_view current, std::string_view baseURL) {
    // Reading drops one byte-order mark; a second one would stay glued to the first line and be
    // dropped on the next write, losing the user's bytes. Refuse such a file rather than change it.
    if (current.starts_with("\xEF\xBB\xBF\xEF\xBB\xBF"))
        return base::fail("config.toml 开头有重复的字节顺序标记，无法安全修改，已停止，没有修改任何文件");
    tomlDoc doc = parseTOMLText(current);
    CV_TRY_STATUS(doc.conflict(kCodexProviderID));
    // A string or array left open at the end swallows every line after it: where a line belongs
    // cannot be told, so nothing can be changed safely.
    int open = 0;
    (void)doc.scan(&open);
    if (open == 1) return base::fail("config.toml 里有未闭合的多行字符串，无法安全修改，已停止，没有修改任何文件");
    if (open == 2) return base::fail("config.toml 里有未闭合的数组或内联表，无法安全修改，已停止，没有修改任何文件");
    CodexApplied out;
    doc.setTopValue("model_provider", tomlString(kCodexProviderID));
    // A model the user has chosen stays. addedModel records that this call put one in, which
    // codexRestore needs to know before it may take the line out again.
    if (!doc.topLine("model")) {
        doc.setTopValue("model", tomlString(kCodexModel));
        out.addedModel = true;
    }
    for (auto key : kCodexProviderKeys) doc.setSectionValue(kCodexSection, key, tomlString(managedValue(key, baseURL)));
    out.text = doc.String();
    // The check parses the finished text again, so an edit that did not take effect fails here,
    // before the caller gets any text.
    CV_TRY_STATUS(codexVerify(out.text, baseURL));
    return out;
}

base::Status codexVerify(std::string_view text, std::string_view baseURL) {
    tomlDoc doc = parseTOMLText(text);
    auto top = doc.topLine("model_provider");
    if (!top || lineStringValue(doc.lines[*top]) != std::optional<std::string>(std::string(kCodexProviderID))) {
        return base::fail("写入后校验失败：model_provider 不对");
    }
    for (auto key : kCodexProviderKeys) {
        auto line = doc.sectionLine(kCodexSection, key);
        if (!line) return base::fail(base::errorf("写入后校验失败：缺少 %s", {key}));
        if (lineStringValue(doc.lines[*line]) != std::optional<std::string>(managedValue(key, baseURL))) {
            return base::fail(base::errorf("写入后校验失败：%s 的值不对", {key}));
        }
    }
    return {};
}

RestoreDecision codexRestore(std::string_view current, std::string_view backup, bool existed, bool addedModel) {
    tomlDoc doc = parseTOMLText(current);
    tomlDoc old = existed ? parseTOMLText(backup) : tomlDoc{};
    // The old entry is copied as lines, not rebuilt from its value, so it comes back in its own
    // spelling.
    if (auto line = old.topLine("model_provider")) {
        doc.setTopLine("model_provider", old.spanLines(*line));
    } else {
        doc.delTopKey("model_provider");
    }
    if (addedModel) {
        // Only a model line still holding kCodexModel is taken out; a user who has since picked
        // another model keeps it.
        if (auto line = doc.topLine("model");
            line && lineStringValue(doc.lines[*line]) == std::optional<std::string>(std::string(kCodexModel))) {
            doc.delTopKey("model");
        }
    }
    for (auto key : kCodexProviderKeys) {
        if (auto line = old.sectionLine(kCodexSection, key)) {
            auto whole = old.spanLines(*line);
            doc.setSectionLine(kCodexSection, key, &whole, {});
        } else {
            doc.delSectionKey(kCodexSection, key);
        }
    }
    // The section goes only if the backup had none and no keys are left in it, so a key the user
    // added there keeps it.
    if (!old.section(kCodexSection) && !doc.sectionHasKeys(kCodexSection)) doc.removeSection(kCodexSection);
    bool blank = true;
    for (const auto& l : doc.lines) {
        if (l.find_first_not_of(" \t\r\n\v\f") != std::string::npos) {
            blank = false;
            break;
        }
    }
    // White space alone counts as empty, yet a file that existed before is given back as text even
    // when blank.
    if (blank && !existed) return RestoreDecision{true, {}};
    return RestoreDecision{false, doc.String()};
}

std::string codexManagedValue(std::string_view text, std::string_view key) {
    tomlDoc doc = parseTOMLText(text);
    auto line = doc.sectionLine(kCodexSection, key);
    if (!line) return {};
    return lineStringValue(doc.lines[*line]).value_or("");
}

std::vector<std::string> codexDisk(std::string_view text) {
    std::vector<std::string> out;
    // The managed section is filtered out by its bracketed header; the other names keep the order
    // topLevelKeys gives them.
    std::string header = "[" + std::string(kCodexSection) + "]";
    for (auto& k : parseTOMLText(text).topLevelKeys()) {
        if (k != "model_provider" && k != header) out.push_back(std::move(k));
    }
    return out;
}

base::Result<CodexEnforced> codexEnforce(std::string_view text, std::string_view baseURL) {
    CV_TRY_STATUS(ValidateTOML(text));
    tomlDoc doc = parseTOMLText(text);
    CV_TRY_STATUS(doc.conflict(kCodexProviderID));
    CodexEnforced out;
    std::string path(kCodexDisplayPath);
    // Each comparison comes before its overwrite, since afterwards the user's differing value
    // could no longer be seen and reported.
    auto top = doc.topLine("model_provider");
    if (!top || lineStringValue(doc.lines[*top]) != std::optional<std::string>(std::string(kCodexProviderID))) {
        out.ignored.push_back(Ignored{path, "model_provider"});
    }
    doc.setTopValue("model_provider", tomlString(kCodexProviderID));
    for (auto key : kCodexProviderKeys) {
        std::string want = managedValue(key, baseURL);
        auto line = doc.sectionLine(kCodexSection, key);
        if (!line || lineStringValue(doc.lines[*line]) != std::optional<std::string>(want)) {
            out.ignored.push_back(Ignored{path, std::string(kCodexSection) + "." + std::string(key)});
        }
        doc.setSectionValue(kCodexSection, key, tomlString(want));
    }
    out.text = doc.String();
    CV_TRY_STATUS(codexVerify(out.text, baseURL));
    return out;
}

Template codexTemplate(std::string_view baseURL) {
    while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
    std::string url = std::string(baseURL) + "/v1";
    std::string text;
    text += "model = " + tomlString(kCodexModel) + "\n";
    text += "model_provider = " + tomlString(kCodexProviderID) + "\n";
    text += "\n";
    text += "[" + std::string(kCodexSection) + "]\n";
    for (auto key : kCodexProviderKeys) text += std::string(key) + " = " + tomlString(managedValue(key, url)) + "\n";
    return Template{std::string(kCodexDisplayPath), "toml", text};
}

}  // namespace corvalet::toolcfg
