// The download relay against a faulty loopback mirror: whatever breaks on the mirror's side, the
// script either receives exactly the file (checked by SHA-256) or a visibly broken download.

#include "toolinstall/relay.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <regex>
#include <thread>

#include "base/crypto.h"
#include "platform/http_client.h"
#include "support/http_test_server.h"

namespace corvalet::toolinstall {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestServer;
using testing::TestRequest;
using testing::TestResponse;

const std::string kPrefix = "/claude-code-releases/";
const std::string kUpstream = "/t/user/pass";
// 307323 bytes, well above the 64 KiB SmallLimit the fixture sets. The i / 7 term stretches the
// pattern's period from 256 to 896 bytes, so bytes spliced in from a wrong offset, such as 0 in
// place of 5000, change the hash.
const std::string kFile = [] {
    std::string f(300 * 1024 + 123, '\0');
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<char>((i * 31 + i / 7) & 0xff);
    return f;
}();

// Which headers normal() offers for checking that a file is unchanged before a resume. With None
// the relay has nothing to put in If-Range, so the download must break instead of resuming.
enum class Validators { StrongETag, WeakETagAndDate, None };

// A gzip stream of exactly `length` bytes (a comment pads it) that holds nothing: a compressed
// answer whose announced length is the one a resume expects.
std::string paddedEmptyGzip(std::size_t length) {
    // The explicit length is needed because the literal holds NUL bytes, at which the plain
    // constructor would stop.
    std::string head("\x1f\x8b\x08\x10\0\0\0\0\0\xff", 10);  // deflate, with a comment
    std::string tail(
        "\x01\0\0\xff\xff"
        "\0\0\0\0"
        "\0\0\0\0",
        13);  // empty stored block, CRC 0, size 0
    // The frame takes 10 + 13 + 1 = 24 bytes, so length must be at least 24 or the subtraction
    // wraps. For a resume at 5000 of 307323 bytes, length is 302323 and the comment gets 302299
    // characters.
    return head + std::string(length - head.size() - tail.size() - 1, 'c') + std::string(1, '\0') + tail;
}

// Replaces the header instead of adding a second one. Names are compared with exact case, so they
// must be spelled as normal() spells them.
void setHeader(TestResponse& a, const std::string& name, const std::string& value) {
    std::erase_if(a.headers, [&](const auto& h) { return h.first == name; });
    a.headers.emplace_back(name, value);
}

// The mirror's answer to one request: the whole file or the asked range, possibly broken.
struct Mirror {
    Validators validators = Validators::StrongETag;
    std::string body = kFile;
    // Called with the request number (from 0); returns the answer, or none for the normal one.
    std::function<std::optional<TestResponse>(const TestRequest&, int)> fault = [](auto&&...) { return std::nullopt; };

    std::mutex mu;
    std::vector<TestRequest> requests;

    // Recording and numbering happen under one lock, so concurrent requests get different numbers.
    // The number is the request's place in the list, so clearing requests starts the count at 0
    // again. fault runs after the lock is released.
    TestResponse answer(const TestRequest& r) {
        int n;
        {
            std::lock_guard lock(mu);
            requests.push_back(r);
            n = static_cast<int>(requests.size()) - 1;
        }
        if (auto f = fault(r, n)) return *f;
        return normal(r);
    }

    // Answers with the whole body or the part from the asked offset. cutAfter counts bytes of this
    // answer, not of the file: cutting a resume from 5000 after 1000 bytes sends bytes 5000 to
    // 5999. The default, npos, cuts nothing.
    TestResponse normal(const TestRequest& r, std::size_t cutAfter = std::string::npos, bool stall = false) {
        std::size_t from = 0;
        TestResponse resp;
        std::smatch m;
        std::string range = r.header("Range");
        // For "bytes=5000-" the reply is 206 with "bytes 5000-307322/307323". A missing Range, or
        // one in another form, gets the whole body. The offset must not lie past the end of body,
        // or substr below throws.
        if (std::regex_match(range, m, std::regex(R"(bytes=(\d+)-)"))) {
            from = std::stoul(m[1]);
            resp.status = 206;
            resp.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                           std::to_string(body.size() - 1) + "/" +
                                                           std::to_string(body.size()));
        }
        switch (validators) {
            case Validators::StrongETag:
                resp.headers.emplace_back("ETag", "\"abc\"");
                break;
            case Validators::WeakETagAndDate:
                resp.headers.emplace_back("ETag", "W/\"weak\"");
                resp.headers.emplace_back("Last-Modified", "Wed, 01 Jan 2025 00:00:00 GMT");
                break;
            case Validators::None:
                break;
        }
        resp.headers.emplace_back("Content-Type", "application/octet-stream");
        std::string part = body.substr(from);
        if (cutAfter < part.size()) {
            // The full length is announced before the body is shortened, so the relay can tell
            // that bytes are missing. With stall the connection stays open and silent instead of
            // closing, which leaves the relay's own timeout to notice.
            resp.declaredLength = part.size();
            resp.closeWhenShort = !stall;
            part.resize(cutAfter);
        }
        resp.body = r.method == "HEAD" ? "" : part;
        // A HEAD answer carries no body but still announces the size a GET would have.
        if (r.method == "HEAD") resp.declaredLength = body.size();
        return resp;
    }
};

// Joins a script-side client, a relay and the faulty mirror: fetch() and the raw sockets talk to
// the relay, which forwards to server, whose handler is mirror.answer(). Members are destroyed in
// reverse order, so the relay goes before the notes its callback writes, and server before the
// mirror it calls.
struct RelayTest : ::testing::Test {
    Mirror mirror;
    HttpTestServer server{[this](const TestRequest& r) { return mirror.answer(r); }};
    std::mutex notesMu;
    // Text and progress flag of each note the relay reports, guarded by notesMu.
    std::vector<std::pair<std::string, bool>> notes;
    std::unique_ptr<Relay> relay;
    // Short times keep the tests fast, and the 64 KiB SmallLimit puts kFile above the limit and
    // "small file" below it. Fields not set here take the values checked in the Defaults test. A
    // test that changes a field must do so before start().
    RelayTuning tune{.Stall = 300ms, .ProgressEvery = 1h, .SmallLimit = 64 * 1024, .Backoff = [](int) { return 1ms; }};

    // May be called again once the previous relay is closed; the assignment then replaces that
    // relay. Proxies from the environment are turned off so that loopback traffic goes straight to
    // the mirror.
    void start() {
        auto r = Relay::start(
            base::Context::background(), kPrefix, server.url() + kUpstream,
            platform::HttpClientOptions{.proxyFromEnvironment = false},
            [this](const std::string& m, bool p) {
                std::lock_guard lock(notesMu);
                notes.emplace_back(m, p);
            },
            nullptr, tune);
        ASSERT_TRUE(r);
        relay = std::move(*r);
    }
    void TearDown() override {
        // Some tests have already closed the relay themselves, so Close() must accept a second
        // call.
        if (relay) relay->Close();
    }

    // path must begin with a slash; it is appended to BaseURL(), which already contains the
    // secret. The 4 MiB body limit leaves room for the whole of kFile, so a short or failed result
    // comes from the transfer.
    platform::HttpResult fetch(const std::string& path, const std::string& method = "GET") {
        auto client =
            platform::makeHttpClient({.timeout = 60s, .maxBodyBytes = 4 * 1024 * 1024, .proxyFromEnvironment = false});
        return client->send(base::Context::background(), {.method = method, .url = relay->BaseURL() + path});
    }

    // The relay's port, and the secret first path element every request must begin with.
    int port() const {
        std::string base = relay->BaseURL();
        return std::stoi(base.substr(base.rfind(':') + 1));
    }
    std::string secret() const {
        std::string base = relay->BaseURL();
        return base.substr(base.find('/', std::string("http://").size()));
    }

    bool noted(const std::string& text, bool progress) {
        std::lock_guard lock(notesMu);
        return std::ranges::find(notes, std::pair{text, progress}) != notes.end();
    }
    // A raw connection to the relay, for scripts that misbehave on the wire. Reads on it give up
    // after 20 s, so that a relay that never closes it fails the test instead of hanging it.
    int connectRaw() {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(port()));
        timeval guard{.tv_sec = 20, .tv_usec = 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        return fd;
    }
    static void sendRaw(int fd, const std::string& bytes) {
        // Without MSG_NOSIGNAL, sending on a connection the relay has already cut would raise
        // SIGPIPE and end the whole test process.
        EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // Reads until the relay closes the connection, or until `enough` says the bytes so far
    // suffice; false when the guard ran out first.
    static bool readRaw(int fd, std::string& got, const std::function<bool(const std::string&)>& enough = nullptr) {
        char buf[4096];
        for (;;) {
            // Asked before recv, so that the call does not block once the needed bytes are in. got
            // is appended to, never cleared.
            if (enough && enough(got)) return true;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                got.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            // A reset counts as closed too, since a peer that closes with unread input may send
            // one. When the receive timeout runs out, errno is a different value and the result is
            // false.
            return n == 0 || errno == ECONNRESET;
        }
    }

    // Range headers in order of arrival; a request without one gives an empty string, which is why
    // the expected lists begin with "".
    std::vector<std::string> ranges() {
        std::lock_guard lock(mirror.mu);
        std::vector<std::string> out;
        for (const auto& r : mirror.requests) out.push_back(r.header("Range"));
        return out;
    }
};

const std::string kPath = kPrefix + "2.1.3/claude.exe";

// Runs each case through a fresh relay against the same mirror server, then compares the body, the
// requests the mirror saw and the notes left behind.
TEST_F(RelayTest, InterruptedDownloadsResumeOrBreakVisibly) {
    struct Case {
        std::string name;
        Validators validators;
        std::function<std::optional<TestResponse>(Mirror&, const TestRequest&, int)> fault;
        bool complete;
        // Left empty, this list is not checked; the same holds for an empty note.
        std::vector<std::string> ranges;  // Range header of each request to the mirror
        std::string note;                 // a log note the case must leave
    };
    // Breaks the first answer after n bytes and leaves later ones normal, so one resume from
    // offset n completes the file.
    auto cutAt = [](std::size_t n) {
        return [n](Mirror& m, const TestRequest& r, int i) -> std::optional<TestResponse> {
            if (i == 0) return m.normal(r, n);
            return std::nullopt;
        };
    };
    std::string total = std::to_string(kFile.size());
    // The first answer breaks after 5000 bytes; the resume's answer is changed by `change`.
    auto resumeAnswer = [](std::function<void(TestResponse&)> change) {
        // change is copied into the returned function, because that function is called long after
        // resumeAnswer has returned.
        return [change](Mirror& m, const TestRequest& r, int i) -> std::optional<TestResponse> {
            if (i == 0) return m.normal(r, 5000);
            TestResponse a = m.normal(r);
            change(a);
            return a;
        };
    };
    auto broken = [](const std::string& why) { return "下载中转：claude.exe 无法完成（" + why + "），已中断本次下载"; };
    std::vector<Case> cases = {
        {"whole", Validators::StrongETag, [](auto&&...) { return std::nullopt; }, true, {""}, ""},
        {"cut",
         Validators::StrongETag,
         cutAt(100000),
         true,
         {"", "bytes=100000-"},
         "下载中转：claude.exe 下载完成（续传 1 次）"},
        {"stall",
         Validators::StrongETag,
         [](Mirror& m, const TestRequest& r, int i) -> std::optional<TestResponse> {
             // The mirror sends 70000 bytes and goes silent. The relay gives up after the 300 ms
             // Stall, which the expected note shows in whole seconds, hence 0.
             if (i == 0) return m.normal(r, 70000, true);
             return std::nullopt;
         },
         true,
         {"", "bytes=70000-"},
         "下载中转：中断原因：超过 0 秒没有收到数据"},
        {"weak etag uses the date", Validators::WeakETagAndDate, cutAt(5000), true, {"", "bytes=5000-"}, ""},
        {"no validators",
         Validators::None,
         cutAt(5000),
         false,
         {""},
         "下载中转：claude.exe 无法完成（服务器没有提供校验信息，无法续传：unexpected EOF），已中断本次下载"},
        {"200 for 206",
         Validators::StrongETag,
         [](Mirror& m, const TestRequest& r, int i) -> std::optional<TestResponse> {
             if (i == 0) return m.normal(r, 5000);
             TestRequest plain = r;
             // Dropping the headers removes Range, so the resume is answered with the whole file
             // from byte 0. Appending that to the 5000 bytes already passed on would corrupt the
             // file.
             plain.headers.clear();
             return m.normal(plain);
         },
         false,
         {"", "bytes=5000-"},
         "下载中转：claude.exe 无法完成（续传请求返回了 HTTP 200，文件可能已变化），已中断本次下载"},
        {"503 then resume",
         Validators::StrongETag,
         [](Mirror& m, const TestRequest& r, int i) -> std::optional<TestResponse> {
             if (i == 0) return m.normal(r, 5000);
             // The failed resume counts as one of its own: the next request asks for the same
             // offset, 5000, and the final note reports two resumes.
             if (i == 1) return TestResponse::text(503, "busy");
             return std::nullopt;
         },
         true,
         {"", "bytes=5000-", "bytes=5000-"},
         "下载中转：claude.exe 下载完成（续传 2 次）"},
        {"range not as asked",
         Validators::StrongETag,
         resumeAnswer([](TestResponse& a) {
             // The body still starts at byte 5000 and has the expected length; the header alone
             // disagrees.
             setHeader(a, "Content-Range",
                       "bytes 0-" + std::to_string(kFile.size() - 1) + "/" + std::to_string(kFile.size()));
         }),
         false,
         {"", "bytes=5000-"},
         broken("续传响应的范围与预期不符")},
        {"20-digit range",
         Validators::StrongETag,
         resumeAnswer([](TestResponse& a) { setHeader(a, "Content-Range", "bytes 99999999999999999999-1/2"); }),
         false,
         {"", "bytes=5000-"},
         broken("续传响应的范围与预期不符")},
        {"range ending at the largest number",
         Validators::StrongETag,
         resumeAnswer([](TestResponse& a) {
             // The end is the largest signed 64-bit value, so working out the length with end + 1
             // would overflow. The range must be refused like any other mismatch.
             setHeader(a, "Content-Range", "bytes 5000-9223372036854775807/" + std::to_string(kFile.size()));
         }),
         false,
         {"", "bytes=5000-"},
         broken("续传响应的范围与预期不符")},
        {"60,000-digit range",
         Validators::StrongETag,
         resumeAnswer(
             [](TestResponse& a) { setHeader(a, "Content-Range", "bytes 5000-" + std::string(60000, '9') + "/1"); }),
         false,
         {"", "bytes=5000-"},
         broken("续传响应的范围与预期不符")},
        {"length not as asked",
         Validators::StrongETag,
         resumeAnswer([](TestResponse& a) { a.body.resize(a.body.size() - 10); }),
         false,
         {"", "bytes=5000-"},
         broken("续传响应的长度与预期不符")},
        {"another file version",
         Validators::StrongETag,
         resumeAnswer([](TestResponse& a) { setHeader(a, "ETag", "\"new\""); }),
         false,
         {"", "bytes=5000-"},
         broken("续传响应的文件版本与之前不一致")},
        {"compressed",
         Validators::StrongETag,
         resumeAnswer([](TestResponse& a) {
             // The compressed body has exactly the length the range promises, so a length check
             // passes and Content-Encoding is what gives it away.
             a.body = paddedEmptyGzip(a.body.size());
             a.headers.emplace_back("Content-Encoding", "gzip");
         }),
         false,
         {"", "bytes=5000-"},
         broken("续传响应被压缩，无法对齐偏移")},
        {"13th interruption",
         Validators::StrongETag,
         [](Mirror& m, const TestRequest& r, int i) -> std::optional<TestResponse> {
             std::smatch mm;
             std::string range = r.header("Range");
             return m.normal(r, 1000);  // every answer breaks after 1000 bytes
             (void)i;
         },
         false,
         {},
         "下载中转：claude.exe 无法完成（已续传 12 次仍未完成：unexpected EOF），已中断本次下载"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Restarts the request numbers at 0, on which the faults depend. The previous round's
        // relay is already closed, so it sends nothing more here.
        mirror.requests.clear();
        mirror.validators = c.validators;
        mirror.fault = [&](const TestRequest& r, int i) { return c.fault(mirror, r, i); };
        notes.clear();
        start();
        auto got = fetch(kPath);
        relay->Close();  // waits for the request to end, so its last notes are in
        relay.reset();
        if (c.complete) {
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(got->status, 200);
            EXPECT_EQ(base::sha256Hex(got->body), base::sha256Hex(kFile));
        } else {
            // A broken download may show up as an error or as a short body. Both are acceptable; a
            // body of full size is not.
            EXPECT_FALSE(got && got->body.size() == kFile.size());
        }
        if (!c.ranges.empty()) {
            EXPECT_EQ(ranges(), c.ranges);
        }
        if (!c.note.empty()) {
            EXPECT_TRUE(noted(c.note, false)) << c.note;
        }
        if (c.validators == Validators::WeakETagAndDate) {
            // HTTP does not allow a weak ETag in If-Range, so the resume, request 1, must carry
            // the Last-Modified date instead.
            EXPECT_EQ(mirror.requests.at(1).header("If-Range"), "Wed, 01 Jan 2025 00:00:00 GMT");
        }
        if (c.name == "13th interruption") {
            // One first request and twelve resumes, each yielding 1000 bytes, so the thirteenth
            // request starts at 12 * 1000.
            EXPECT_EQ(mirror.requests.size(), 13u);
            EXPECT_EQ(ranges().back(), "bytes=12000-");
        }
        if (c.name == "cut") {
            // 100000 bytes are 0.095 MiB, shown as 0.1. This note carries the progress flag,
            // unlike the ones in the table.
            EXPECT_TRUE(noted("下载中断，正在从 0.1 MB 处续传（第 1 次）", true));
        }
    }
}

TEST_F(RelayTest, RetriesAndPassThrough) {
    start();
    // Two 503 answers, then the file.
    mirror.fault = [](const TestRequest&, int i) -> std::optional<TestResponse> {
        // Requests 0 and 1 fail and request 2 succeeds, which just fits the default of three
        // attempts. The script sees none of the failures.
        if (i < 2) return TestResponse::text(503, "busy");
        return std::nullopt;
    };
    auto got = fetch(kPath);
    ASSERT_TRUE(got);
    EXPECT_EQ(base::sha256Hex(got->body), base::sha256Hex(kFile));

    // Three 503 answers: the third reaches the script.
    mirror.requests.clear();
    mirror.fault = [](const TestRequest&, int) -> std::optional<TestResponse> {
        return TestResponse::text(503, "still busy");
    };
    got = fetch(kPath);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 503);
    EXPECT_EQ(mirror.requests.size(), 3u);

    // A 404 with its body and type, cut at 64 KiB, noted once.
    mirror.requests.clear();
    mirror.fault = [](const TestRequest&, int) -> std::optional<TestResponse> {
        // 70000 bytes are more than the 65536 the relay passes on of an error body.
        return TestResponse::text(404, std::string(70000, 'n'), "text/x-missing");
    };
    got = fetch(kPath);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 404);
    EXPECT_EQ(got->header("Content-Type"), "text/x-missing");
    EXPECT_EQ(got->body, std::string(65536, 'n'));
    // Unlike the 503 above, a 404 is final: one request and no retry.
    EXPECT_EQ(mirror.requests.size(), 1u);
    EXPECT_TRUE(noted("下载中转：GET " + kPath + " 返回 HTTP 404", false));

    // A small file is buffered whole; HEAD answers the headers.
    mirror.fault = [](auto&&...) { return std::nullopt; };
    mirror.body = "small file";
    got = fetch(kPrefix + "latest");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body, "small file");
    got = fetch(kPrefix + "latest", "HEAD");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    // The 10 comes from the length the mirror declares for HEAD, as no body is sent to be counted.
    EXPECT_EQ(got->header("Content-Length"), "10");
    EXPECT_EQ(got->header("ETag"), "\"abc\"");
}

TEST_F(RelayTest, RefusedRequestsNeverReachTheMirror) {
    start();
    // The bare prefix, dot segments, a foreign prefix, an empty element, and an encoded backslash
    // and NUL. The relay answers all of them itself, in the same words, so the mirror's count
    // stays 0.
    for (const std::string& path :
         std::vector<std::string>{kPrefix, kPrefix + "../codex/x", kPrefix + "a/%2e%2e/b", "/codex/install.ps1",
                                  kPrefix + "a//b", kPrefix + "a%5cb", kPrefix + "a%00b"}) {
        auto got = fetch(path);
        ASSERT_TRUE(got) << path;
        EXPECT_EQ(got->status, 404) << path;
        EXPECT_EQ(got->body, "404 page not found\n");
    }
    auto post = fetch(kPath, "POST");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 405);
    EXPECT_EQ(post->header("Allow"), "GET, HEAD");
    EXPECT_EQ(server.requestCount(), 0);
    relay->Close();
    auto closed = platform::makeHttpClient({.proxyFromEnvironment = false})
                      ->send(base::Context::background(), {.url = relay->BaseURL() + kPath});
    // After Close() the port may refuse the connection or still answer 503; either way no file is
    // served.
    EXPECT_TRUE(!closed || closed->status == 503);
}

TEST_F(RelayTest, ScriptThatNeverCompletesItsRequestIsCutWhileOthersAreServed) {
    // The default is 30 s, longer than the 20 s a raw read waits, so without this the test would
    // fail before the relay cut the connection.
    tune.RequestRead = 1s;
    start();
    int slow = connectRaw();
    sendRaw(slow, "GET " + secret() + kPrefix + "2.1");  // a request line that never ends

    auto got = fetch(kPath);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(base::sha256Hex(got->body), base::sha256Hex(kFile));

    std::string answer;
    EXPECT_TRUE(readRaw(slow, answer)) << "the relay kept the connection open";
    // The connection is dropped without any response, not even an error status.
    EXPECT_EQ(answer, "");
    ::close(slow);
    EXPECT_EQ(server.requestCount(), 1);  // only the complete request reached the mirror
}

TEST_F(RelayTest, CloseCutsConnectionsThatWaitForARequest) {
    mirror.body = "small file";
    start();
    // One connection kept open after its two requests were answered, one that never sent anything.
    int rested = connectRaw();
    // The second round shows that the connection is reused after an answer. As the relay keeps it
    // open, readRaw needs the ending to look for; otherwise it would wait for a close that does
    // not come.
    for (int i = 0; i < 2; ++i) {
        sendRaw(rested, "GET " + secret() + kPrefix + "latest HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        std::string answer;
        ASSERT_TRUE(readRaw(rested, answer, [](const std::string& a) { return a.ends_with("small file"); })) << answer;
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    }
    int silent = connectRaw();

    // Close() runs on another thread so that a hang is reported by wait_for instead of stopping
    // the test. The 20 s limit is below the 30 s default of RequestRead, so that timeout cannot be
    // what frees it.
    auto closing = std::async(std::launch::async, [&] { relay->Close(); });
    EXPECT_EQ(closing.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "Close waited for the scripts";
    std::string rest;
    EXPECT_TRUE(readRaw(rested, rest));
    EXPECT_TRUE(readRaw(silent, rest));
    EXPECT_EQ(rest, "");
    ::close(rested);  // lets a Close that waited for them return
    ::close(silent);
    // Joins the closing thread. It must come after both sockets are closed, or a Close() still
    // waiting for them would block here for good.
    closing.get();
}

TEST_F(RelayTest, OnlyPathsUnderTheSecretAreServed) {
    start();
    ASSERT_EQ(secret().size(), 33u) << relay->BaseURL();  // "/" and 128 random bits in hex
    std::string root = "http://127.0.0.1:" + std::to_string(port());
    std::string wrong = secret();
    // Index 0 is the slash, so this changes one hex digit, and the choice between a and b makes
    // sure it differs.
    wrong[5] = wrong[5] == 'a' ? 'b' : 'a';
    auto client = platform::makeHttpClient({.proxyFromEnvironment = false});
    // No secret, a wrong one, one cut short, one with an extra character, a doubled slash, and the
    // secret with no path after it. All must look like an ordinary 404.
    for (const std::string& url : {root + kPath, root + wrong + kPath, root + secret().substr(0, 20) + kPath,
                                   root + secret() + "x" + kPath, root + "/" + secret() + kPath, root + secret()}) {
        auto got = client->send(base::Context::background(), {.url = url});
        ASSERT_TRUE(got) << url;
        EXPECT_EQ(got->status, 404) << url;
    }
    EXPECT_EQ(server.requestCount(), 0);
    auto got = fetch(kPath);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);

    // Every relay has a secret of its own.
    std::string first = relay->BaseURL();
    relay->Close();
    start();
    EXPECT_NE(relay->BaseURL().substr(relay->BaseURL().find('/', 7)), first.substr(first.find('/', 7)));
}

TEST_F(RelayTest, HeadersFollowedByAStalledBodyAreCut) {
    tune.RequestRead = 1s;
    start();
    int slow = connectRaw();
    // Announces 100 body bytes but sends 9. The relay must cut this after RequestRead without
    // answering and, as the count below shows, without asking the mirror.
    sendRaw(slow, "GET " + secret() + kPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\nonly this");
    std::string answer;
    EXPECT_TRUE(readRaw(slow, answer)) << "the relay waited for the body";
    EXPECT_EQ(answer, "");
    ::close(slow);
    EXPECT_EQ(server.requestCount(), 0);
}

TEST_F(RelayTest, AThousandIdleConnectionsDoNotKeepARequestOut) {
    start();
    constexpr int kIdle = 1000;
    std::vector<int> idle;
    // The idle connections are opened before the real request, so that it arrives when the relay
    // is already full.
    for (int i = 0; i < kIdle; ++i) idle.push_back(connectRaw());

    auto got = fetch(kPath);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(base::sha256Hex(got->body), base::sha256Hex(kFile));

    // The relay holds at most its cap of connections: the others were cut to make room.
    int cut = 0;
    for (int fd : idle) {
        char byte;
        // Does not wait: a connection that is still open fails at once with another errno, where a
        // blocking read would take up to 20 s on each survivor.
        ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) ++cut;
        ::close(fd);
    }
    // With the default cap of 16, at least 1000 - 16 = 984 must be gone. More is fine, as the
    // request itself needed a place.
    EXPECT_GE(cut, kIdle - 16);
}

TEST_F(RelayTest, AcceptFailuresAreRetried) {
#ifdef CORVALET_SANITIZE_BUILD
    // Taking every descriptor of the process also starves the sanitizers' own runtime, which then
    // reports on the exception the failed accept carries; the plain build runs this test.
    GTEST_SKIP() << "no descriptors can be taken from the whole process under the sanitizers";
#endif
    start();
    // Created before the limit drops, as no socket could be opened afterwards. connect() needs no
    // new descriptor.
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval guard{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    // No descriptor left for the process: the relay's accept fails with EMFILE. (The mirror
    // stand-in in this process does not survive that reliably, so the request below is one the
    // relay answers itself.)
    int lowestFree = ::dup(0);
    ::close(lowestFree);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit none = before;
    // dup returns the lowest free number, so a limit equal to it leaves none to hand out, while
    // descriptors already open keep working. The hard limit is unchanged, which allows the soft
    // one to be raised again.
    none.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port()));
    // The kernel completes the connection from the listen queue, so this succeeds although the
    // relay cannot accept it yet. The result is checked once the limit is restored, so a failure
    // cannot leave the process without descriptors.
    int connected = ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    std::this_thread::sleep_for(300ms);  // the relay tries, and fails, to take the connection
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    ASSERT_EQ(connected, 0);

    // The path lacks the secret, so the relay replies with its own 404. "Connection: close" makes
    // it hang up afterwards, which is what ends readRaw.
    sendRaw(client, "GET " + kPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    std::string answer;
    EXPECT_TRUE(readRaw(client, answer)) << "the relay never took the connection";
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 404")) << answer;
    EXPECT_TRUE(answer.ends_with("404 page not found\n")) << answer;
    ::close(client);
}

TEST(MbText, DecimalsBelowTenMiB) {
    // The unit is 1048576 bytes: 3250586 of them make 3.1, and 32505856 make exactly 31. The flag
    // decides whether one decimal is shown.
    EXPECT_EQ(mbText(3250586, true), "3.1");
    EXPECT_EQ(mbText(6291456, true), "6.0");
    EXPECT_EQ(mbText(32505856, false), "31");
    EXPECT_EQ(mbText(62914560, false), "60");
}

TEST(RelayTuning, Defaults) {
    auto t = RelayTuning{}.withDefaults();
    EXPECT_EQ(t.Stall, std::chrono::seconds(30));
    EXPECT_EQ(t.MaxResumes, 12);
    EXPECT_EQ(t.SmallLimit, 2097152);
    EXPECT_EQ(t.Attempts, 3);
    EXPECT_EQ(t.RequestRead, std::chrono::seconds(30));
    EXPECT_EQ(t.MaxConnections, 16);
    std::vector<std::chrono::seconds> pauses;
    for (int n = 1; n <= 6; ++n) pauses.push_back(std::chrono::duration_cast<std::chrono::seconds>(t.Backoff(n)));
    // The pause doubles from 1 s; the fifth would be 16 s but is capped at 10 s, as is the sixth.
    EXPECT_EQ(pauses, (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s, 10s, 10s}));
}

}  // namespace
}  // namespace corvalet::toolinstall
