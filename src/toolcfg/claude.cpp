/*
 * Edits the managed address and token inside the env object of a settings.json text and returns
 * new text, leaving file access to the caller. The editing functions start with claudeLoad, which
 * takes env out as an object of its own, so changes to doc.env reach the result only after setSub
 * puts it back into root. Apply and enforce write the managed members, restore returns them to the
 * backup's state, and the other functions read, check or build a text.
 */
#include "toolcfg/claude.h"

#include <algorithm>

namespace corvalet::toolcfg {

base::Result<ClaudeDoc> claudeLoad(std::string_view bytes) {
    auto root = parseJSONObject(bytes);
    if (!root)
        return base::fail(
            base::errorf("settings.json 不是合法的 JSON 对象，已停止，没有修改任何文件：%w", {root.error()}));
    auto env = root->sub("env");
    if (!env) return base::fail(base::errorf("settings.json 里的 env %w，已停止，没有修改任何文件", {env.error()}));
    return ClaudeDoc{std::move(*root), std::move(*env)};
}

base::Result<std::string> claudeApply(std::string_view current, std::string_view baseURL, std::string_view key) {
    auto doc = CV_TRY(claudeLoad(current));
    doc.env.setString(kClaudeBaseURL, baseURL);
    // An empty key keeps the token that is there; without one the function fails before any text
    // is produced.
    if (!key.empty()) {
        doc.env.setString(kClaudeToken, key);
    } else if (!doc.env.has(kClaudeToken)) {
        return base::fail("settings.json 里没有 Corvalet 的密钥，无法只更新地址");
    }
    doc.root.setSub("env", doc.env);
    return doc.root.marshal();
}

base::Result<RestoreDecision> claudeRestore(std::string_view current, std::string_view backup, bool existed) {
    auto doc = CV_TRY(claudeLoad(current));
    ClaudeDoc old;
    if (existed) {
        auto b = claudeLoad(backup);
        if (!b) return base::fail(base::errorf("备份文件不可用：%w", {b.error()}));
        old = std::move(*b);
    }
    // Only the two managed members go back; other env members changed since the backup stay as
    // they are now. Without an earlier file old is empty, so both are removed.
    for (std::string_view name : {kClaudeBaseURL, kClaudeToken}) {
        if (old.env.has(name)) {
            doc.env.set(name, old.env.get(name));
        } else {
            doc.env.del(name);
        }
    }
    // The backup's own env as the editor sees it (duplicate names collapsed), so that a file whose
    // env repeats a name still counts as unchanged when only the managed members moved.
    jsonObject oldRoot = old.root;
    bool oldEnvNull = old.root.has("env") && compactJSON(old.root.get("env")) == "null";
    if (old.root.has("env") && !oldEnvNull) oldRoot.setSub("env", old.env);
    // An env with nothing left in it disappears only if the backup had none; an empty object in
    // the backup stays an empty object.
    if (doc.env.len() == 0 && !old.root.has("env")) {
        doc.root.del("env");
    } else if (doc.env.len() == 0 && oldEnvNull) {
        doc.root.set("env", "null");  // the user's explicit null stays a null
    } else {
        doc.root.setSub("env", doc.env);
    }
    if (existed && doc.root.sameAs(oldRoot)) {
        // Nothing of the user's changed since: the file comes back with its own layout and bytes.
        return RestoreDecision{false, std::string(backup)};
    }
    // A file that did not exist before is deleted only when nothing is left in it; settings added
    // since then keep it alive.
    if (doc.root.len() == 0 && !existed) return RestoreDecision{true, {}};
    return RestoreDecision{false, doc.root.marshal()};
}

base::Result<ClaudeManaged> claudeManagedValues(std::string_view bytes) {
    auto doc = CV_TRY(claudeLoad(bytes));
    ClaudeManaged m;
    if (doc.env.has(kClaudeBaseURL)) m.baseURL = rawString(doc.env.get(kClaudeBaseURL)).value_or("");
    if (doc.env.has(kClaudeToken)) m.token = rawString(doc.env.get(kClaudeToken)).value_or("");
    return m;
}

std::vector<std::string> claudeDisk(std::string_view bytes) {
    std::vector<std::string> out;
    auto doc = claudeLoad(bytes);
    // Text that cannot be loaded gives an empty list rather than an error.
    if (!doc) return out;
    for (const auto& k : doc->root.keys) {
        if (k != "env") out.push_back(k);
    }
    for (const auto& k : doc->env.keys) {
        if (k != kClaudeBaseURL && k != kClaudeToken) out.push_back("env." + k);
    }
    std::sort(out.begin(), out.end());
    return out;
}

base::Result<ClaudeEnforced> claudeEnforce(std::string_view text, std::string_view baseURL, std::string_view token) {
    auto doc = CV_TRY(claudeLoad(text));
    ClaudeEnforced out;
    for (auto [name, value] : {std::pair{kClaudeBaseURL, baseURL}, std::pair{kClaudeToken, token}}) {
        // have stays empty when the member is missing, so a missing member is reported as ignored
        // just like a differing one.
        std::optional<std::string> have;
        if (doc.env.has(name)) have = rawString(doc.env.get(name));
        if (!have || *have != value)
            out.ignored.push_back(Ignored{std::string(kClaudeDisplayPath), "env." + std::string(name)});
        doc.env.setString(name, value);
    }
    doc.root.setSub("env", doc.env);
    out.bytes = doc.root.marshal();
    return out;
}

base::Status ValidateJSON(std::string_view text) {
    CV_TRY_STATUS(parseJSONObject(text));
    return {};
}

Template claudeTemplate(std::string_view baseURL) {
    while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
    jsonObject env;
    env.setString(kClaudeBaseURL, baseURL);
    env.setString(kClaudeToken, kClaudeTemplateToken);
    jsonObject root;
    root.setSub("env", env);
    return Template{std::string(kClaudeDisplayPath), "json", root.marshal()};
}

}  // namespace corvalet::toolcfg
