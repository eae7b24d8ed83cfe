/*
 * Checks the embedded front-end files against the folder they were built from. Lookups go through
 * findAsset and mimeTypeForPath, while allAssets gives the whole table, which is compared byte for
 * byte with the files under the build folder. The tests share no state and can run in any order.
 * The disk comparison needs that folder to exist when the test runs, not just when it is compiled.
 */
#include "frontend/embed/assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace corvalet::frontend {
namespace {

namespace fs = std::filesystem;

fs::path distDir() {
#if defined(_WIN32)
    // Under Wine the build's folders are reached through the drive that maps the Unix root.
    return fs::path(std::string("Z:") + CORVALET_FRONTEND_DIST_DIR);
#else
    // The folder is a compile-time string, so the test binary is tied to the build tree it came
    // from.
    return fs::path(CORVALET_FRONTEND_DIST_DIR);
#endif
}

// Binary mode keeps line endings as they are on disk. A file that cannot be opened gives an empty
// string, not an error.
std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(FrontendAssets, IndexIsServedAtRootAndByName) {
    const Asset* root = findAsset("/");
    const Asset* byName = findAsset("/index.html");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root, byName);
    EXPECT_EQ(root->mimeType, "text/html");
    EXPECT_NE(root->bytes.find("<title>Corvalet</title>"), std::string_view::npos);
    // An empty path counts as the root, and a query or fragment is cut off before the lookup.
    EXPECT_EQ(findAsset(""), root);
    EXPECT_EQ(findAsset("/?token=abc"), root);
    EXPECT_EQ(findAsset("/index.html#top"), root);
}

TEST(FrontendAssets, UnknownPathsAreNotFound) {
    // Beyond that, the match is exact: the leading slash is required, case counts, and folders
    // have no entry of their own.
    for (std::string_view path : {"/missing.js", "index.html", "/assets", "/assets/", "/INDEX.HTML", "/index.html/"}) {
        EXPECT_EQ(findAsset(path), nullptr) << path;
    }
}

TEST(FrontendAssets, EveryFileTheIndexReferencesIsEmbedded) {
    const Asset* index = findAsset("/index.html");
    ASSERT_NE(index, nullptr);
    const std::string html(index->bytes);
    // Captures only values that start with a slash, so relative and full URLs are not looked up.
    const std::regex ref(R"re((?:src|href)="(/[^"]*)")re");
    int count = 0;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), ref); it != std::sregex_iterator(); ++it) {
        const std::string path = (*it)[1].str();
        const Asset* asset = findAsset(path);
        ASSERT_NE(asset, nullptr) << path;
        EXPECT_FALSE(asset->bytes.empty()) << path;
        EXPECT_EQ(asset->mimeType, mimeTypeForPath(path)) << path;
        ++count;
    }
    // The built page loads its script and style sheet; the placeholder page references nothing.
    if (html.find("type=\"module\"") != std::string::npos) {
        EXPECT_GE(count, 1);
    }
}

TEST(FrontendAssets, EmbeddedBytesAreTheBuiltFilesExactly) {
    const fs::path dist = distDir();
    ASSERT_TRUE(fs::is_directory(dist)) << dist;
    std::set<std::string> onDisk;
    for (const auto& entry : fs::recursive_directory_iterator(dist)) {
        if (entry.is_regular_file()) {
            onDisk.insert(std::string("/").append(fs::relative(entry.path(), dist).generic_string()));
        }
    }
    std::set<std::string> embedded;
    for (const AssetEntry& e : allAssets()) {
        embedded.insert(std::string(e.path));
        // The leading slash has to go first: joining an absolute path to dist would replace dist.
        const std::string want = readAll(dist / fs::path(std::string(e.path.substr(1))));
        EXPECT_EQ(e.asset.bytes.size(), want.size()) << e.path;
        EXPECT_TRUE(e.asset.bytes == want) << e.path;
        // The assembler adds a NUL after each file; the view must not include it.
        EXPECT_EQ(e.asset.bytes.data()[e.asset.bytes.size()], '\0') << e.path;
        EXPECT_EQ(findAsset(e.path), &e.asset) << e.path;
    }
    // The loop starts from the embedded entries, so only this comparison notices a built file that
    // was never embedded.
    EXPECT_EQ(embedded, onDisk);
}

TEST(FrontendAssets, ListIsSortedAndUnique) {
    const auto all = allAssets();
    ASSERT_FALSE(all.empty());
    // Looks for a neighbouring pair that does not strictly rise, so a duplicate fails as well as a
    // wrong order.
    EXPECT_TRUE(std::adjacent_find(all.begin(), all.end(), [](const AssetEntry& a, const AssetEntry& b) {
                    return !(a.path < b.path);
                }) == all.end());
}

TEST(FrontendAssets, MimeTypesFollowTheExtension) {
    // Only the last extension of the last path segment counts, in any case: "/dir.js/file" has
    // none, and "/archive.tar.gz" is judged by "gz".
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/index.html", "text/html"},
        {"/assets/index-AbC.js", "text/javascript"},
        {"/assets/x.mjs", "text/javascript"},
        {"/assets/index-AbC.css", "text/css"},
        {"/logo.SVG", "image/svg+xml"},
        {"/a/b.png", "image/png"},
        {"/favicon.ico", "image/x-icon"},
        {"/f.woff2", "font/woff2"},
        {"/data.json", "application/json"},
        {"/noext", "application/octet-stream"},
        {"/dir.js/file", "application/octet-stream"},
        {"/archive.tar.gz", "application/octet-stream"},
    };
    for (const auto& [path, mime] : cases) {
        EXPECT_EQ(mimeTypeForPath(path), mime) << path;
    }
}

}  // namespace
}  // namespace corvalet::frontend
