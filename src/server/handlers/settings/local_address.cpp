/*
 * Lets the system's routing pick the address: a UDP socket is bound to any local address,
 * connected to an outside one and asked for its own end. That end, or null when a step failed,
 * goes to choose_local_address, which makes the text.
 */
#include "server/handlers/settings/local_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvani::handlers {

std::string choose_local_address(const sockaddr* local) {
  constexpr const char* kLoopback = "127.0.0.1";
  if (!local || local->sa_family != AF_INET) return kLoopback;
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(local);
  const auto host = ntohl(v4->sin_addr.s_addr);
  if ((host >> 24) == 127) return kLoopback;
  char text[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text)) return kLoopback;
  return text;
}

std::string local_network_address() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return choose_local_address(nullptr);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  sockaddr_in outside{};
  outside.sin_family = AF_INET;
  outside.sin_port = htons(80);
  ::inet_pton(AF_INET, "8.8.8.8", &outside.sin_addr);
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  // The chain stops at the first failing call, and the socket is closed whatever the outcome.
  bool found = ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
               ::connect(fd, reinterpret_cast<const sockaddr*>(&outside), sizeof outside) == 0 &&
               ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0;
  ::close(fd);
  return choose_local_address(found ? reinterpret_cast<const sockaddr*>(&local) : nullptr);
}

}  // namespace korvani::handlers
