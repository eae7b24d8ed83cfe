// The page's catalogue of bound methods (frontend/src/catalogue.js) against the methods the
// application binds: a name on one side only is a call that fails or a method nobody can reach.

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <regex>
#include <set>
#include <string>

#include "app/app.h"
#include "support/temp_dir.h"

namespace corvalet::app {
namespace {

// The quoted names of the catalogue's METHODS list.
std::set<std::string> catalogueMethods(const std::string& source) {
    // Matched character by character: other spacing in the page's source gives an empty set, which
    // the size check in the test reports.
    const std::string opening = "export const METHODS = Object.freeze([";
    auto begin = source.find(opening);
    if (begin == std::string::npos) return {};
    begin += opening.size();
    auto end = source.find("])", begin);
    if (end == std::string::npos) return {};
    const std::string list = source.substr(begin, end - begin);
    std::set<std::string> names;
    // Takes single-quoted names made of letters. A name with a digit or an underscore, or in
    // double quotes, would be passed over and then count as missing from the page.
    static const std::regex quoted(R"re('([A-Za-z]+)')re");
    // The iterators point into list, so it has to be a named string that outlives the loop.
    for (auto it = std::sregex_iterator(list.begin(), list.end(), quoted); it != std::sregex_iterator(); ++it)
        names.insert((*it)[1]);
    return names;
}

std::string joined(const std::set<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

TEST(Catalogue, ThePageAndTheApplicationNameTheSameMethods) {
    const std::set<std::string> page = catalogueMethods(testing::readFile(CORVALET_PAGE_CATALOGUE));
    // Without this stop, a list that was not found would show up as every bound method missing
    // from the page.
    ASSERT_GT(page.size(), 10u) << "the catalogue's METHODS list was not found in " << CORVALET_PAGE_CATALOGUE;

    testing::TempDir tmp;
    AppSettings settings = defaultSettings();
    settings.dataDir = tmp / "data";
    auto app = App::NewApp(settings);
    BindingTable table;
    app->bind(table);
    const std::vector<std::string> boundList = table.names();
    const std::set<std::string> bound(boundList.begin(), boundList.end());

    std::set<std::string> onlyOnPage, onlyBound;
    // set_difference needs sorted input, which the sets give. With {A, B} on the page and {B, C}
    // bound, onlyOnPage is {A} and onlyBound is {C}.
    std::ranges::set_difference(page, bound, std::inserter(onlyOnPage, onlyOnPage.end()));
    std::ranges::set_difference(bound, page, std::inserter(onlyBound, onlyBound.end()));
    EXPECT_TRUE(onlyOnPage.empty()) << "the page calls methods nothing binds: " << joined(onlyOnPage);
    EXPECT_TRUE(onlyBound.empty()) << "bound methods missing from the page's catalogue: " << joined(onlyBound);
}

}  // namespace
}  // namespace corvalet::app
