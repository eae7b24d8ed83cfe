// Bodies handed to a receiver piece by piece instead of being kept (downloads too large for memory).

#include <gtest/gtest.h>

#include "platform/http_client.h"
#include "support/http_test_server.h"

namespace corvalet::platform {
namespace {

using testing::HttpTestServer;
using testing::TestRequest;
using testing::TestResponse;
using namespace std::chrono_literals;

// Checks that a request with a bodyReceiver hands over its body in pieces, that the receiver can
// end the transfer, and that the size cap also counts streamed bytes. Each test sends one request
// to a local server and compares what the receiver saw with the result. The long body is a run of
// counted numbers of at least 300000 bytes, so a lost, repeated or swapped piece shows up in the
// comparison.
std::string bigBody() {
    std::string body;
    for (int i = 0; body.size() < 300000; ++i) body += std::to_string(i) + ",";
    return body;
}

TEST(StreamBody, PiecesGoToTheReceiverWithStatusAndHeaders) {
    const std::string body = bigBody();
    HttpTestServer server([&](const TestRequest&) {
        TestResponse r = TestResponse::text(200, body, "application/octet-stream");
        r.headers.emplace_back("X-Test", "stream");
        return r;
    });
    // The client's cap of 1000 is far below the body size. The transfer succeeds only because the
    // request's own cap replaces it, and a body of exactly that size still passes.
    auto client = makeHttpClient({.timeout = 5s, .maxBodyBytes = 1000});
    std::string got;
    int pieces = 0;
    HttpRequest request{.url = server.url() + "/file"};
    request.maxBodyBytes = body.size();
    request.bodyReceiver = [&](int status, const HttpHeaders& headers, std::string_view piece) {
        EXPECT_EQ(status, 200);
        bool tagged = false;
        for (const auto& [name, value] : headers) tagged |= name == "X-Test" && value == "stream";
        EXPECT_TRUE(tagged);
        got += piece;
        ++pieces;
        return true;
    };
    auto response = client->send(base::Context::background(), request);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_TRUE(response->body.empty()) << "a streamed body is not kept";
    EXPECT_EQ(got, body);
    EXPECT_GT(pieces, 1);
}

TEST(StreamBody, TheReceiverStopsTheTransfer) {
    HttpTestServer server([&](const TestRequest&) { return TestResponse::text(200, bigBody()); });
    // The cap of 1048576 bytes is well above the body size, so it can't be what ends this
    // transfer.
    auto client = makeHttpClient({.timeout = 5s, .maxBodyBytes = 1 << 20});
    HttpRequest request{.url = server.url() + "/file"};
    int calls = 0;
    // Accepts the first piece and refuses the second. The final count of 2 shows that the receiver
    // isn't called again after returning false.
    request.bodyReceiver = [&](int, const HttpHeaders&, std::string_view) { return ++calls < 2; };
    auto response = client->send(base::Context::background(), request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpFailure::Kind::Transport);
    EXPECT_EQ(calls, 2);
}

TEST(StreamBody, TheCapCountsStreamedPieces) {
    HttpTestServer server([&](const TestRequest&) { return TestResponse::text(200, std::string(5000, 'x')); });
    // One byte less than the 5000 sent. The receiver accepts everything, so the failure can only
    // come from the cap, and its kind differs from that of a receiver's stop.
    auto client = makeHttpClient({.timeout = 5s, .maxBodyBytes = 4999});
    HttpRequest request{.url = server.url() + "/file"};
    request.bodyReceiver = [&](int, const HttpHeaders&, std::string_view) { return true; };
    auto response = client->send(base::Context::background(), request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpFailure::Kind::BodyTooLarge);
}

}  // namespace
}  // namespace corvalet::platform
