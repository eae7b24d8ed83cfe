// Round-trip properties of the takeover over a corpus of realistic tool files, on real files:
// apply then restore gives the original bytes; so does apply, retarget twice, restore; and a
// user's edit made in between survives the restore. Every file written is checked by an
// independent parser (nlohmann-json, toml++) for validity and the intended values.

#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "toolcfg/claude.h"
#include "toolcfg/codex.h"
#include "toolcfg/corpus.h"
#include "toolcfg/manager_harness.h"
#include "toolcfg/toml_oracle.h"

namespace corvalet::toolcfg {
namespace {

using corvalet::testing::readFile;
using corvalet::testing::tomlError;
using corvalet::testing::tomlStringAt;
using corvalet::testing::writeFile;
using testing::CorpusFile;
using testing::Harness;
namespace fs = std::filesystem;

// The slashes at the end, one and two of them, make the stored address differ from the given one,
// while the query with & and <> and the non-ASCII host must come through unchanged.
const std::vector<std::string> kEndpoints = {
    "https://line1.test",         "https://line2.test/", "http://127.0.0.1:8080//",
    "https://a.test/p?x=1&y=<2>", "https://中文.test",
};
// The second key holds quotes and a backslash, which JSON has to escape, so a writer that pasted
// the key in raw would break the file.
const std::vector<std::string> kKeys = {"cv-abc123", "cv-\"quoted\"\\", "cv-中文-key", "cv-" + std::string(64, 'z')};

std::string stripSlashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

std::string toCRLF(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A line feed that already has its carriage return gets no second one, and i == 0 keeps
        // s[i - 1] in range: "\na\r\n" becomes "\r\na\r\n".
        if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) out += '\r';
        out += s[i];
    }
    return out;
}

// An empty string and nullopt are different cases: the first is a file of no bytes, the second
// must leave no file behind after the restore.
struct Variant {
    std::string name;
    std::optional<std::string> bytes;  // nullopt: no file
};

std::vector<Variant> variants(const std::vector<CorpusFile>& corpus) {
    std::vector<Variant> out{{"missing file", std::nullopt}};
    for (const auto& f : corpus) {
        out.push_back({f.name, f.bytes});
        // Without a line feed the copy would equal the original, and a file that already has a
        // CRLF is used only as it stands.
        if (f.bytes.find('\n') != std::string::npos && f.bytes.find("\r\n") == std::string::npos)
            out.push_back({f.name + " +crlf", toCRLF(f.bytes)});
        // No second mark is put before an existing one, and an empty file gets no copy holding
        // just the mark.
        if (!f.bytes.starts_with("\xEF\xBB\xBF") && !f.bytes.empty())
            out.push_back({f.name + " +bom", "\xEF\xBB\xBF" + f.bytes});
    }
    return out;
}

// Whether the restored text is the original as config.toml's editor promises it: the same bytes,
// except that a byte-order mark is dropped and one trailing blank line may go.
bool tomlRoundTrips(std::string original, const std::string& restored) {
    if (original.starts_with("\xEF\xBB\xBF") && original.size() > 2) original.erase(0, 3);
    if (restored == original) return true;
    // The restored text has to be a prefix of the original, so bytes may be missing only at the
    // end.
    if (!original.starts_with(restored)) return false;
    std::string tail = original.substr(restored.size());
    auto lineEnds = std::count(tail.begin(), tail.end(), '\n');
    // With "a = 1\n\n" restored as "a = 1\n", the tail is one line feed and passes; losing two
    // fails. A tail without a line feed, such as plain spaces, passes only if nothing at all was
    // restored.
    return tail.find_first_not_of(" \t\r\n") == std::string::npos &&
           (lineEnds == 1 || (lineEnds == 0 && restored.empty()));
}

void expectClaudeFile(const std::string& text, const std::string& endpoint, const std::string& key) {
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    // A fatal assertion in a helper returns from the helper alone; the calling test goes on to its
    // restore.
    ASSERT_FALSE(j.is_discarded()) << text;
    // A missing key reads as null here, which differs from the wanted string and so fails.
    EXPECT_EQ(j["env"]["ANTHROPIC_BASE_URL"], stripSlashes(endpoint));
    EXPECT_EQ(j["env"]["ANTHROPIC_AUTH_TOKEN"], key);
}

void expectCodexFile(const std::string& text, const std::string& endpoint) {
    ASSERT_EQ(tomlError(text), std::nullopt) << text;
    EXPECT_EQ(tomlStringAt(text, "model_provider"), "corvalet");
    EXPECT_EQ(tomlStringAt(text, "model_providers.corvalet.base_url"), stripSlashes(endpoint) + "/v1");
    // The config names the variable and not the key itself, whose value the test looks up in the
    // harness's environment.
    EXPECT_EQ(tomlStringAt(text, "model_providers.corvalet.env_key"), "CORVALET_API_KEY");
    EXPECT_EQ(tomlStringAt(text, "model_providers.corvalet.name"), "Corvalet");
    EXPECT_EQ(tomlStringAt(text, "model_providers.corvalet.wire_api"), "responses");
}

// A missing file and text that is not JSON, the empty file included, both count as {} when the
// expected result of a user's edit is built.
nlohmann::json parseOrEmpty(const std::optional<std::string>& bytes) {
    if (!bytes) return nlohmann::json::object();
    auto j = nlohmann::json::parse(*bytes, nullptr, false);
    return j.is_discarded() ? nlohmann::json::object() : j;
}

class RoundTrip : public ::testing::TestWithParam<std::string> {};

TEST_P(RoundTrip, ApplyRetargetRestoreAndUserEdits) {
    const std::string tool = GetParam();
    const bool codex = tool == "codex";
    // Fixed seeds and a plain modulo give the same picks in each run. Every variant takes four
    // draws, so a new corpus entry shifts the picks of those after it.
    std::mt19937 rng(codex ? 7 : 11);
    auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };

    for (const auto& v : variants(codex ? testing::codexCorpus() : testing::claudeCorpus())) {
        SCOPED_TRACE(tool + ": " + v.name);
        if (codex && v.bytes) {
            // Later checks compare against values parsed from the original, so it has to be valid
            // first. A failure here ends the whole test for Codex, not just this variant.
            ASSERT_EQ(tomlError(*v.bytes), std::nullopt) << "corpus file is not TOML";
        }
        const std::string e1 = pick(kEndpoints), e2 = pick(kEndpoints), e3 = pick(kEndpoints), key = pick(kKeys);

        // Apply, then restore.
        {
            Harness h;
            h.durable = false;
            fs::path path = h.pathOf(tool);
            if (v.bytes) writeFile(path, *v.bytes);
            ASSERT_TRUE(h.m.ApplyKey(tool, e1, key));
            std::string applied = readFile(path);
            if (codex) {
                expectCodexFile(applied, e1);
                EXPECT_EQ(h.env->Vars["CORVALET_API_KEY"], key);
            } else {
                expectClaudeFile(applied, e1, key);
            }
            ASSERT_TRUE(h.m.Restore(tool));
            if (!v.bytes) {
                EXPECT_FALSE(fs::exists(path));
            } else if (codex) {
                EXPECT_TRUE(tomlRoundTrips(*v.bytes, readFile(path))) << readFile(path);
            } else {
                // JSON gets no leeway: line ends, byte-order mark and spacing must all come back.
                EXPECT_EQ(readFile(path), *v.bytes);
            }
            EXPECT_TRUE(h.env->Vars.empty());
            EXPECT_TRUE(h.snapshot().backups.empty());
        }
        // Apply, retarget twice (once through the transaction), restore.
        {
            Harness h;
            h.durable = false;
            fs::path path = h.pathOf(tool);
            if (v.bytes) writeFile(path, *v.bytes);
            ASSERT_TRUE(h.m.ApplyKey(tool, e1, key));
            // No key is passed, so the Claude file must still hold the one from ApplyKey.
            ASSERT_TRUE(h.m.Retarget(tool, e2));
            std::string mid = readFile(path);
            codex ? expectCodexFile(mid, e2) : expectClaudeFile(mid, e2, key);
            ASSERT_TRUE(h.m.RetargetManaged({tool}, e3, [] { return base::Status{}; }));
            std::string last = readFile(path);
            codex ? expectCodexFile(last, e3) : expectClaudeFile(last, e3, key);
            // The file must go back to its state before ApplyKey, not to the one before either
            // retarget.
            ASSERT_TRUE(h.m.Restore(tool));
            if (!v.bytes) {
                EXPECT_FALSE(fs::exists(path));
            } else if (codex) {
                EXPECT_TRUE(tomlRoundTrips(*v.bytes, readFile(path))) << readFile(path);
            } else {
                EXPECT_EQ(readFile(path), *v.bytes);
            }
        }
        // Apply, the user edits the file, restore: the edit stays, the managed values go back.
        {
            Harness h;
            h.durable = false;
            fs::path path = h.pathOf(tool);
            if (v.bytes) writeFile(path, *v.bytes);
            ASSERT_TRUE(h.m.ApplyKey(tool, e1, key));
            std::string applied = readFile(path);
            if (codex) {
                // The table goes last because keys after a [user_edit] header would belong to it,
                // and the line feed before it keeps the header on a line of its own.
                writeFile(path, "# a note of the user's\n" + applied + "\n[user_edit]\nanswer = \"42\"\n");
            } else {
                auto root = *parseJSONObject(applied);
                auto env = *root.sub("env");
                env.setString("USER_VAR", "u");
                root.setSub("env", env);
                // The value is given as JSON text and expected back as an array, unlike the plain
                // string passed to setString.
                root.set("userEdit", "[1, 2.50]");
                writeFile(path, root.marshal());
            }
            ASSERT_TRUE(h.m.Restore(tool));
            std::string restored = readFile(path);
            if (codex) {
                ASSERT_EQ(tomlError(restored), std::nullopt) << restored;
                EXPECT_EQ(tomlStringAt(restored, "user_edit.answer"), "42");
                EXPECT_TRUE(restored.starts_with("# a note of the user's\n") ||
                            restored.starts_with("# a note of the user's\r\n"));
                // If the original had no model_provider at top level, the wanted value is nullopt:
                // the key must be gone, not left empty.
                auto doc = parseTOMLText(v.bytes.value_or(""));
                auto provider = doc.topLine("model_provider");
                EXPECT_EQ(tomlStringAt(restored, "model_provider"),
                          provider ? lineStringValue(doc.lines[*provider]) : std::nullopt);
                // The original may have its own corvalet provider; its address must then return,
                // and otherwise both sides are absent.
                EXPECT_EQ(tomlStringAt(restored, "model_providers.corvalet.base_url"),
                          tomlStringAt(v.bytes.value_or(""), "model_providers.corvalet.base_url"));
                EXPECT_EQ(tomlStringAt(restored, "model"), tomlStringAt(v.bytes.value_or(""), "model"));
            } else {
                auto got = nlohmann::json::parse(restored);
                auto want = parseOrEmpty(v.bytes);
                want["userEdit"] = nlohmann::json::parse("[1, 2.50]");
                // The user's variable needs an env object even where the original had none or
                // null, so that object stays after the restore.
                if (!want.contains("env") || want["env"].is_null()) want["env"] = nlohmann::json::object();
                want["env"]["USER_VAR"] = "u";
                // Compares values, not text: key order and the spelling of 2.50 do not matter
                // here.
                EXPECT_EQ(got, want) << restored;
            }
        }
    }
}

// The test body takes its Claude branch for any name other than "codex", so a third tool needs
// branches of its own.
INSTANTIATE_TEST_SUITE_P(Tools, RoundTrip, ::testing::Values("claude-code", "codex"));

}  // namespace
}  // namespace corvalet::toolcfg
