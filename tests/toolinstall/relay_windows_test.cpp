// The relay's listener on Windows: no other socket may bind its address and port beside it
// (with SO_REUSEADDR, Windows would otherwise let another program take its connections).

#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include "toolinstall/exclusive_address.h"
#include "toolinstall/relay.h"

namespace corvalet::toolinstall {
namespace {

TEST(RelayListener, NoOtherSocketMayShareItsPort) {
    auto relay = Relay::start(base::Context::background(), "/claude-code-releases/", "http://127.0.0.1:9/t/u/p",
                              platform::HttpClientOptions{.proxyFromEnvironment = false}, nullptr, nullptr, {});
    ASSERT_TRUE(relay) << relay.error().text();
    std::string base = (*relay)->BaseURL();
    int port = std::stoi(base.substr(base.rfind(':') + 1));

    WSADATA wsa;
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    SOCKET other = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(other, INVALID_SOCKET);
    BOOL on = TRUE;
    ASSERT_EQ(::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<u_short>(port));
    int bound = ::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int error = ::WSAGetLastError();
    ::closesocket(other);
    ::WSACleanup();
    EXPECT_NE(bound, 0) << "another socket bound the relay's port";
    if (bound != 0) {
        EXPECT_TRUE(error == WSAEADDRINUSE || error == WSAEACCES) << error;
    }

    // It still serves, and only paths under its secret.
    auto got = platform::makeHttpClient({.proxyFromEnvironment = false})
                   ->send(base::Context::background(),
                          {.url = "http://127.0.0.1:" + std::to_string(port) + "/claude-code-releases/x"});
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->status, 404);
    (*relay)->Close();
}

TEST(RelayListener, ListenersAskForTheirAddressExclusively) {
    // Wine refuses a second bind of a listening port whatever the options, so the test above
    // passes there without the option too; this one checks that the option is set.
    WSADATA wsa;
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_FALSE(exclusiveAddressUse(static_cast<std::uintptr_t>(s)));
    BOOL on = FALSE;
    int size = sizeof on;
    ASSERT_EQ(::getsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char*>(&on), &size), 0);
    EXPECT_TRUE(on);
    ::closesocket(s);
    ::WSACleanup();
}

}  // namespace
}  // namespace corvalet::toolinstall
