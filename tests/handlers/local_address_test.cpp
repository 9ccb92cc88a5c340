// The choice of the LAN address from what the socket layer reports, and the answer on a machine
// whose only network is loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "server/handlers/settings/local_address.h"

namespace korvani::handlers::local_address_test {
namespace {

// The storage starts zeroed, so the port stays 0. The result of inet_pton is not checked: the text
// must be a valid dotted address, or the case would silently test 0.0.0.0.
sockaddr_storage v4(const char* text) {
  sockaddr_storage s{};
  auto* a = reinterpret_cast<sockaddr_in*>(&s);
  a->sin_family = AF_INET;
  inet_pton(AF_INET, text, &a->sin_addr);
  return s;
}

sockaddr_storage v6(const char* text) {
  sockaddr_storage s{};
  auto* a = reinterpret_cast<sockaddr_in6*>(&s);
  a->sin6_family = AF_INET6;
  inet_pton(AF_INET6, text, &a->sin6_addr);
  return s;
}

TEST(LocalAddress, OnlyAnIpv4AddressOutsideLoopbackIsShown) {
  struct Case {
    const char* name;
    sockaddr_storage address;
    const char* want;
  };
  const Case cases[] = {
      {"private network", v4("192.168.1.20"), "192.168.1.20"},
      {"other network", v4("10.0.0.7"), "10.0.0.7"},
      {"loopback", v4("127.0.0.1"), "127.0.0.1"},
      {"elsewhere in 127/8", v4("127.1.2.3"), "127.0.0.1"},
      {"no route chosen", v4("0.0.0.0"), "0.0.0.0"},
      {"IPv6", v6("2001:db8::1"), "127.0.0.1"},
      {"IPv4 in IPv6", v6("::ffff:192.168.1.20"), "127.0.0.1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choose_local_address(reinterpret_cast<const sockaddr*>(&c.address)), c.want) << c.name;
  EXPECT_EQ(choose_local_address(nullptr), "127.0.0.1") << "a failed lookup";
}

TEST(LocalAddress, ALoopbackOnlyNetworkGivesLoopback) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // The namespace is changed in a child, so the test process keeps its own network. The child has
  // a single thread, which unshare needs for CLONE_NEWUSER.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    // A network namespace of its own holds only a loopback interface (and that one down).
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) _exit(2);
    auto answer = local_network_address();
    if (write(pipe_fds[1], answer.data(), answer.size()) < 0) _exit(3);
    // _exit skips the test framework's own exit work in the child; the status tells the parent
    // which step failed.
    _exit(0);
  }
  // While the parent holds a write end, read never reports the end of the data and the loop below
  // would hang.
  close(pipe_fds[1]);
  std::string answer;
  char buf[64];
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "this machine allows no network namespace: " << std::strerror(EPERM);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(answer, "127.0.0.1");
}

TEST(LocalAddress, TheMachinesOwnAnswerIsAnAddressOrLoopback) {
  auto answer = local_network_address();
  in_addr parsed{};
  EXPECT_EQ(inet_pton(AF_INET, answer.c_str(), &parsed), 1) << answer;
  // An address in 127/8 passes only as exactly 127.0.0.1.
  EXPECT_TRUE(answer == "127.0.0.1" || answer.rfind("127.", 0) != 0) << answer;
}

}  // namespace
}  // namespace korvani::handlers::local_address_test
