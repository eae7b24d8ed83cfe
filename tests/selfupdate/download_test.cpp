/*
 * Checks how a verified manifest becomes a setup file on disk: which addresses are tried, when
 * bytes are refused and what stays in the folder. DownloadTest signs a manifest whose digest comes
 * from a given body and runs Download against ScriptedClient, so a test makes a mismatch by
 * scripting other bytes than the manifest was made for. MirrorTest repeats this over HTTPS, with
 * server answers that a test replaces before it downloads. Outcomes are judged by the error text,
 * the number of requests and the names left in the folder.
 */
#include "selfupdate/download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "base/crypto.h"
#include "selfupdate/signing.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace corvalet::selfupdate {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TestRequest;
using testing::TestResponse;
using testing::writeFile;
using namespace std::chrono_literals;

// Names of the files in a folder.
std::vector<std::string> filesIn(const fs::path& dir) {
    std::vector<std::string> out;
    // A missing folder counts as empty, because directory_iterator would throw on it. The names
    // are sorted below since the iteration order is unspecified.
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(DownloadCandidates, ManifestFirstThenEachUsableHost) {
    struct Case {
        std::string url;
        std::vector<std::string> bases;
        std::vector<std::string> want;
    } cases[] = {
        {"https://cdn.example.com/rel/Corvalet-Setup-1.2.3.exe",
         {"https://api1.example.com", " https://www.example.com/ ", "https://api2.example.com//"},
         {"https://cdn.example.com/rel/Corvalet-Setup-1.2.3.exe",
          "https://api1.example.com/client/Corvalet-Setup-1.2.3.exe",
          "https://www.example.com/client/Corvalet-Setup-1.2.3.exe",
          "https://api2.example.com/client/Corvalet-Setup-1.2.3.exe"}},
        {"https://a.example.com/client/S.exe",
         {"https://a.example.com", "http://b.example.com", "https://u:p@c.example.com", "https://", "no url",
          "https://d:8443/x"},
         {"https://a.example.com/client/S.exe", "https://d:8443/client/S.exe"}},
        {"https://a.example.com/dir/", {"https://b.example.com"}, {"https://a.example.com/dir/"}},
    };
    for (const auto& c : cases) EXPECT_EQ(downloadCandidates(c.url, c.bases), c.want) << c.url;
    // The port belongs to the host text, which is what tells the loopback servers of MirrorTest
    // apart in error messages.
    EXPECT_EQ(hostOf("https://a.example.com:8443/x.exe"), "a.example.com:8443");
    EXPECT_EQ(hostOf("nothing"), "");
}

// A client that answers from a script: the status, the headers and the body in pieces, through
// the request's receiver as the real clients do.
class ScriptedClient final : public platform::HttpClient {
public:
    int status = 200;
    platform::HttpHeaders headers;
    std::vector<std::string> pieces;
    // Counts each call of send, so zero proves that a refusal came before any network use.
    int requests = 0;

    platform::HttpResult send(const base::Context&, const platform::HttpRequest& request) override {
        ++requests;
        for (const auto& piece : pieces) {
            // A receiver that returns false ends the transfer at once and surfaces as a transport
            // failure. Download must then report its own reason, such as the size limit, and not
            // the text "stopped".
            if (request.bodyReceiver && !request.bodyReceiver(status, headers, piece))
                return std::unexpected(platform::HttpFailure{platform::HttpFailure::Kind::Transport, "stopped", true});
        }
        // The body is left out of the response: it has already gone through the receiver, piece by
        // piece.
        return platform::HttpResponse{.status = status, .headers = headers};
    }
};

class DownloadTest : public ::testing::Test {
protected:
    testing::TempDir tmp;
    // Only named here, not created. Download has to make it, and the tests of early refusals check
    // that it still does not exist.
    fs::path folder = tmp / "更新";
    testing::TestPublisher publisher;

    // The body is used for its digest alone; what arrives is decided by the client or server of
    // the test.
    Latest manifestFor(const std::string& body,
                       const std::string& url = "https://dl.example.com/Corvalet-Setup-1.2.3.exe") {
        return publisher.verified("1.2.3", url, base::sha256Hex(body));
    }
};

TEST_F(DownloadTest, StreamsIntoThePartFileAndRenames) {
    auto client = std::make_shared<ScriptedClient>();
    client->pieces = {"first ", "second ", "third"};
    auto path =
        Download(base::Context::background(), manifestFor("first second third"), folder, {}, {.client = client});
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(*path, folder / "Corvalet-Setup-1.2.3.exe");
    EXPECT_EQ(readFile(*path), "first second third");
    // The single name shows that the part file was renamed, not copied and left behind.
    EXPECT_EQ(filesIn(folder), std::vector<std::string>{"Corvalet-Setup-1.2.3.exe"});
#ifndef _WIN32
    // The mask keeps only the permission bits, and the result must be exactly 0600: no access for
    // group or others, and not executable.
    EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST_F(DownloadTest, RefusesAManifestThatWasNotVerified) {
    auto client = std::make_shared<ScriptedClient>();
    // Parse alone yields a complete Latest, but not one that Download accepts; the signature check
    // has to have passed on that same object.
    Latest unverified = Parse(publisher.manifest("1.2.3", "https://h/a.exe", base::sha256Hex("x")).dump()).value();
    auto path = Download(base::Context::background(), unverified, folder, {}, {.client = client});
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().text(), "更新信息没有通过签名校验，不下载");
    EXPECT_EQ(client->requests, 0);
    EXPECT_FALSE(fs::exists(folder));
}

// A file of the other system's kind is never fetched, even from a verified manifest: a Linux
// client holding the Windows manifest downloads nothing, and the other way round.
TEST_F(DownloadTest, OnlyTheFileOfTheAskedKindIsDownloaded) {
    const std::string digest = base::sha256Hex("bytes");
    Latest exe = manifestFor("bytes");
    Latest deb = Parse(publisher.manifest("1.2.3", "https://dl.example.com/Corvalet-1.2.3.deb", digest).dump(),
                       Package::LinuxDeb)
                     .value();
    // Verify works on the object in place, so without this call both deb cases would stop at the
    // missing signature check instead of reaching the check of the file kind.
    ASSERT_TRUE(Verify(deb, publisher.publicKey()));
    struct Case {
        const Latest* latest;
        Package package;
        std::string error;  // empty: downloaded under that name
        std::string name;
    } cases[] = {
        {&exe, Package::LinuxDeb, "下载地址不是 .deb 安装包", ""},
        {&deb, Package::WindowsSetup, "下载地址不是 .exe 安装包", ""},
        {&deb, Package::LinuxDeb, "", "Corvalet-1.2.3.deb"},
    };
    for (const auto& c : cases) {
        // Starts each case without the folder, so that its absence after a refusal says something
        // about this case and not the one before.
        fs::remove_all(folder);
        auto client = std::make_shared<ScriptedClient>();
        client->pieces = {"bytes"};
        auto path =
            Download(base::Context::background(), *c.latest, folder, {}, {.client = client, .package = c.package});
        if (c.error.empty()) {
            ASSERT_TRUE(path) << path.error().text();
            EXPECT_EQ(filesIn(folder), std::vector<std::string>{c.name});
            continue;
        }
        ASSERT_FALSE(path) << c.error;
        EXPECT_EQ(path.error().text(), c.error);
        EXPECT_EQ(client->requests, 0) << c.error;
        EXPECT_FALSE(fs::exists(folder)) << c.error;
    }
}

TEST_F(DownloadTest, SizeLimitCountsTheBodyWithoutADeclaredLength) {
    auto client = std::make_shared<ScriptedClient>();
    // 600 + 401 = 1001 bytes, one above the limit of 1000, and no content-length header. The first
    // piece fits and may already be on disk when the second crosses the limit, so the part file
    // has to be removed as well.
    client->pieces = {std::string(600, 'a'), std::string(401, 'b')};
    auto path = Download(base::Context::background(), manifestFor("whatever"), folder, {},
                         {.client = client, .maxBytes = 1000});
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().text(), "安装包太大，已放弃");
    EXPECT_TRUE(filesIn(folder).empty());
}

// The limit is inclusive: 1000 bytes pass with maxBytes 1000, where the test above fails with
// 1001.
TEST_F(DownloadTest, ExactlyTheLimitIsAccepted) {
    auto client = std::make_shared<ScriptedClient>();
    std::string body(1000, 'z');
    client->pieces = {body};
    auto path =
        Download(base::Context::background(), manifestFor(body), folder, {}, {.client = client, .maxBytes = 1000});
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(kMaxInstallerBytes, 300u * 1024 * 1024);
}

TEST_F(DownloadTest, DeclaredLengthAboveTheLimitStopsBeforeAnyFile) {
    auto client = std::make_shared<ScriptedClient>();
    // One byte above the default limit of 300 * 1024 * 1024 = 314572800. The body is tiny and
    // matches the digest, so the declared length is the only reason to refuse it.
    client->headers = {{"content-length", "314572801"}};
    client->pieces = {"tiny"};
    auto path = Download(base::Context::background(), manifestFor("tiny"), folder, {}, {.client = client});
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().text(), "安装包太大，已放弃");
    EXPECT_TRUE(filesIn(folder).empty());
}

TEST_F(DownloadTest, DigestMismatchDeletesThePartFile) {
    auto client = std::make_shared<ScriptedClient>();
    // The transfer itself succeeds; the difference shows only once the digest of the whole body is
    // known, when the part file already exists.
    client->pieces = {"tampered bytes"};
    auto path = Download(base::Context::background(), manifestFor("signed bytes"), folder, {}, {.client = client});
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().text(), "安装包校验失败（sha256 不一致），已删除，没有安装");
    EXPECT_TRUE(filesIn(folder).empty());
}

TEST_F(DownloadTest, ReusesAMatchingFileWithoutAnyRequest) {
    auto client = std::make_shared<ScriptedClient>();
    // The file is accepted by its digest, not by its name alone. The client has no pieces
    // scripted, so a download attempt could not produce these bytes.
    writeFile(folder / "Corvalet-Setup-1.2.3.exe", "already here");
    auto path = Download(base::Context::background(), manifestFor("already here"), folder, {}, {.client = client});
    ASSERT_TRUE(path);
    EXPECT_EQ(client->requests, 0);
}

TEST_F(DownloadTest, CancelledBeforeTheFirstCandidate) {
    auto client = std::make_shared<ScriptedClient>();
    auto ctx = base::Context::withCancel(base::Context::background());
    ctx.cancel();
    auto path = Download(ctx, manifestFor("x"), folder, {}, {.client = client});
    ASSERT_FALSE(path);
    EXPECT_EQ(client->requests, 0);
}

TEST_F(DownloadTest, FileMatchesIgnoresLetterCase) {
    writeFile(tmp / "f", "abc");
    std::string upper = base::sha256Hex("abc");
    // The cast matters because toupper is undefined for negative char values.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(FileMatches(tmp / "f", upper).value());
    EXPECT_FALSE(FileMatches(tmp / "f", base::sha256Hex("abd")).value());
    // A file that cannot be read is an error without a value, unlike the line above, where the
    // result holds the value false.
    EXPECT_FALSE(FileMatches(tmp / "missing", upper));
}

#ifndef CORVALET_TEST_SERVER_NO_TLS
// Three HTTPS hosts on loopback with a test CA, each with its own answer for the setup file.
class MirrorTest : public DownloadTest {
protected:
    testing::TestPki pki;
    std::vector<std::unique_ptr<testing::HttpTestServer>> hosts;
    // Makes three empty functions: an int does not convert to std::function, so the 3 is taken as
    // the size. SetUp fills them.
    std::vector<std::function<TestResponse(const TestRequest&)>> answers{3};
    std::shared_ptr<platform::HttpClient> client;
    std::string body = "真正的安装包 bytes";

    void SetUp() override {
        auto identity = pki.issueServer();
        for (int i = 0; i < 3; ++i) {
            // The handler looks up answers[i] when a request comes in, not when the server is
            // made. That is why a test can replace an answer after SetUp has started the servers.
            hosts.push_back(
                std::make_unique<testing::HttpTestServer>([this, i](const TestRequest& r) { return answers[i](r); },
                                                          testing::HttpTestServer::Options{.tls = identity}));
            answers[i] = [this](const TestRequest& r) {
                if (r.path == "/client/Corvalet-Setup-1.2.3.exe" || r.path == "/dl/Corvalet-Setup-1.2.3.exe")
                    return TestResponse::text(200, body, "application/octet-stream");
                return TestResponse::text(404, "no");
            };
        }
        writeFile(tmp / "ca.pem", pki.caPem());
        // The servers' certificate comes from the test's own CA, so the client has to be given
        // that CA or each TLS handshake would fail.
        client = platform::makeHttpClient({.timeout = 5s, .extraCAFiles = {(tmp / "ca.pem").string()}});
    }
    std::string manifestURL() const { return hosts[0]->url() + "/dl/Corvalet-Setup-1.2.3.exe"; }
    // Host 0 is listed again between the mirrors, so the order of attempts is host 0 under /dl/,
    // then hosts 1, 0 and 2 under /client/.
    std::vector<std::string> bases() const { return {hosts[1]->url(), hosts[0]->url(), hosts[2]->url()}; }
    std::string host(int i) const { return hostOf(hosts[i]->url()); }
};

TEST_F(MirrorTest, NotFoundOnTheManifestHostThenTheFirstMirror) {
    answers[0] = [](const TestRequest&) { return TestResponse::text(404, "gone"); };
    auto path =
        Download(base::Context::background(), manifestFor(body, manifestURL()), folder, bases(), {.client = client});
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(readFile(*path), body);
    // One request, not two: host 1 delivers the file before the second address on host 0 comes up.
    EXPECT_EQ(hosts[0]->requestCount(), 1);
    EXPECT_EQ(hosts[1]->requestCount(), 1);
    EXPECT_EQ(hosts[2]->requestCount(), 0);
}

TEST_F(MirrorTest, EveryFailureNamedWithItsHost) {
    answers[0] = [](const TestRequest&) { return TestResponse::text(404, "gone"); };
    answers[1] = [](const TestRequest&) { return TestResponse::text(200, "corrupted"); };
    answers[2] = [this](const TestRequest&) {
        // Sends 5 bytes, declares the full length and closes, which must count as an interrupted
        // transfer and not as a digest mismatch.
        TestResponse r = TestResponse::text(200, body.substr(0, 5));
        r.declaredLength = body.size();
        r.closeWhenShort = true;
        return r;
    };
    auto path =
        Download(base::Context::background(), manifestFor(body, manifestURL()), folder, bases(), {.client = client});
    ASSERT_FALSE(path);
    std::string text = path.error().text();
    // The manifest's host is asked again as a mirror under /client/: another address on it.
    EXPECT_TRUE(text.starts_with("各条线路都没能下载安装包（" + host(0) + "：下载失败：HTTP 404；" + host(1) +
                                 "：安装包校验失败（sha256 不一致），已删除，没有安装；" + host(0) +
                                 "：下载失败：HTTP 404；" + host(2) + "：下载中断："))
        << text;
    EXPECT_TRUE(text.ends_with("）")) << text;
    EXPECT_TRUE(filesIn(folder).empty());
}

TEST_F(MirrorTest, OneCandidateFailureWithoutItsHost) {
    answers[0] = [](const TestRequest&) { return TestResponse::text(503, "busy"); };
    auto path = Download(base::Context::background(), manifestFor(body, manifestURL()), folder, {}, {.client = client});
    ASSERT_FALSE(path);
    // With a single candidate the plain reason is returned, without the host or the summary around
    // it.
    EXPECT_EQ(path.error().text(), "下载失败：HTTP 503");
}

TEST_F(MirrorTest, UnreachableHostIsADownloadFailure) {
    // The address is taken while the server still runs; after stop nothing answers there.
    std::string url = hosts[0]->url() + "/dl/Corvalet-Setup-1.2.3.exe";
    hosts[0]->stop();
    auto path = Download(base::Context::background(), manifestFor(body, url), folder, {}, {.client = client});
    ASSERT_FALSE(path);
    // Only the prefix is compared, as the rest is the transport's own wording.
    EXPECT_TRUE(path.error().text().starts_with("下载失败：")) << path.error().text();
}

TEST_F(MirrorTest, DeclaredOversizeFromARealServer) {
    answers[0] = [](const TestRequest&) {
        TestResponse r = TestResponse::text(200, "abc");
        r.declaredLength = 2000;  // more than the limit below; the server then stalls
        return r;
    };
    auto path = Download(base::Context::background(), manifestFor(body, manifestURL()), folder, {},
                         {.client = client, .maxBytes = 1000});
    ASSERT_FALSE(path);
    // The size text, and not one about a broken transfer, shows that the declared 2000 is judged
    // without waiting for the missing bytes.
    EXPECT_EQ(path.error().text(), "安装包太大，已放弃");
    EXPECT_TRUE(filesIn(folder).empty());
}
#endif

}  // namespace
}  // namespace corvalet::selfupdate
