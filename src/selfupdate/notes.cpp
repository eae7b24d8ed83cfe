/*
 * Cuts release notes down to what an update prompt can show and builds the prompt's texts around
 * them. There are two paths: noteBullets takes the separate items from splitNoteItems for the task
 * dialog, and shortNotes keeps the notes' own lines for the plain question. Both start with
 * normaliseBreaks, share the same two limits and mark a shortened result with an ellipsis. Lengths
 * are counted in characters, not bytes, so Chinese text gets the same room as ASCII.
 */
#include "selfupdate/notes.h"

#include "selfupdate/unicode_text.h"

namespace corvalet::selfupdate {

namespace {

constexpr std::size_t kMaxItems = 8;
// The ellipsis is added on top of this limit. In shortNotes the line feeds count towards it, in
// noteBullets the separators do not.
constexpr std::size_t kMaxChars = 300;
constexpr const char* kEllipsis = "…";

// Carriage return plus line feed and a lone carriage return become line feeds; with semicolons
// set, both semicolons too. One pass, left to right.
std::string normaliseBreaks(const std::string& text, bool semicolons) {
    static const std::string kFullWidthSemicolon = "；";
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            // Skips the line feed of a pair, which would otherwise add an empty line and use up
            // one of the lines shortNotes keeps.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else if (semicolons && text[i] == ';') {
            out += '\n';
        } else if (semicolons && text.compare(i, kFullWidthSemicolon.size(), kFullWidthSemicolon) == 0) {
            out += '\n';
            // The full-width semicolon takes three bytes in UTF-8; the loop's own step passes the
            // last one.
            i += kFullWidthSemicolon.size() - 1;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Keeps empty lines and returns at least one element: "a\n\nb" gives "a", "" and "b", and empty
// text gives one empty line.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        auto nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) return lines;
        start = nl + 1;
    }
}

std::string join(const std::vector<std::string>& items, const std::string& sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
    return out;
}

}  // namespace

std::vector<std::string> splitNoteItems(const std::string& notes) {
    std::vector<std::string> items;
    for (const auto& line : splitLines(normaliseBreaks(notes, true))) {
        std::string item = trimSpace(line);
        // The space belongs to the marker, so "-5 MB" stays whole. The loop stops at the first
        // match, so "- * x" becomes "* x".
        for (const char* marker : {"- ", "* ", "• ", "· "}) {
            if (item.starts_with(marker)) {
                item = trimSpace(std::string_view(item).substr(std::string_view(marker).size()));
                break;
            }
        }
        if (!item.empty()) items.push_back(std::move(item));
    }
    return items;
}

std::vector<std::string> noteBullets(const std::string& notes) {
    std::vector<std::string> items = splitNoteItems(notes);
    bool cut = items.size() > kMaxItems;
    if (cut) items.resize(kMaxItems);
    std::vector<std::string> out;
    // Characters still free for all items together. With items of 200 and 150 characters, the
    // first leaves 100, the second is cut to its first 100 and the list ends in an ellipsis.
    std::size_t budget = kMaxChars;
    for (std::size_t i = 0; i < items.size(); ++i) {
        std::size_t length = countChars(items[i]);
        if (length > budget) {
            std::string piece = trimSpace(firstChars(items[i], budget));
            if (!piece.empty()) out.push_back(std::move(piece));
            cut = true;
            break;
        }
        out.push_back(items[i]);
        // An item that uses up the budget exactly ends the list, and counts as a cut only when
        // more items follow.
        if (length == budget && i + 1 < items.size()) {
            cut = true;
            break;
        }
        budget -= length;
    }
    if (cut && !out.empty()) out.back() += kEllipsis;
    return out;
}

std::string updateDialogContent(const std::string& currentVersion, const std::string& notes) {
    std::string content = "当前版本 " + currentVersion;
    auto bullets = noteBullets(notes);
    // The prefix writes the first bullet and the separator writes the others.
    if (!bullets.empty()) content += "\n\n• " + join(bullets, "\n• ");
    return content;
}

std::string updateDialogInstruction(const std::string& newVersion) { return "发现新版本 " + newVersion; }

std::string shortNotes(const std::string& notes) {
    // Trimmed before splitting, so that blank lines at the start do not count among the eight.
    // Semicolons and bullet markers stay as written.
    std::string text = trimSpace(normaliseBreaks(notes, false));
    if (text.empty()) return {};
    std::vector<std::string> lines = splitLines(text);
    bool more = lines.size() > kMaxItems;
    if (more) lines.resize(kMaxItems);
    std::string out = trimSpace(join(lines, "\n"));
    // This return comes first, so notes cut both by lines and by length get a single ellipsis.
    if (countChars(out) > kMaxChars) return trimSpace(firstChars(out, kMaxChars)) + kEllipsis;
    return more ? out + kEllipsis : out;
}

std::string updatePromptMessage(const std::string& currentVersion, const std::string& newVersion,
                                const std::string& notes) {
    std::string message = "Corvalet " + newVersion + " 可以更新了（当前 " + currentVersion + "）。";
    if (std::string brief = shortNotes(notes); !brief.empty()) message += "\n\n" + brief;
    message += "\n\n现在更新吗？更新时客户端会关闭，装完自动重新打开。\n（选“是”立即更新，选“否”稍后再说。）";
    return message;
}

}  // namespace corvalet::selfupdate
