// Unix-domain stream sockets.
#include "platform/local_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// The address and its length; an abstract name is as long as it is, with no NUL at its end.
std::optional<std::pair<sockaddr_un, socklen_t>> to_sockaddr(const LocalAddress& address) {
  // A path needs room for its terminating NUL, and the length covers the whole zeroed structure.
  // For an abstract name, the leading NUL comes from zero initialisation, and the length ends
  // exactly at the name. For example, name "x" gives offsetof(sun_path) + 2.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& name = address.name;
  if (address.kind == LocalAddress::Kind::Path) {
    if (name.empty() || name.size() >= sizeof addr.sun_path || name.find('\0') != std::string::npos)
      return std::nullopt;
    std::memcpy(addr.sun_path, name.data(), name.size());
    return std::pair{addr, static_cast<socklen_t>(sizeof addr)};
  }
  // An abstract name may use every byte after the leading NUL, since it needs no terminator.
  if (name.empty() || name.size() + 1 > sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  return std::pair{addr, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())};
}

}  // namespace

bool fits_socket_address(const LocalAddress& address) { return to_sockaddr(address).has_value(); }

Expected<UniqueFd> listen_local(const LocalAddress& address) {
  auto addr = to_sockaddr(address);
  // Any address to_sockaddr refuses, including an empty name or one with a NUL inside, is reported
  // as ENAMETOOLONG.
  if (!addr) return fail_errno(ENAMETOOLONG);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail_errno(errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr->first), addr->second) != 0) return fail_errno(errno);
  const bool at_path = address.kind == LocalAddress::Kind::Path;
  // connect checks the mode of the file that bind made, not that of the descriptor.
  if ((at_path && ::chmod(address.name.c_str(), 0600) != 0) || ::listen(fd.get(), SOMAXCONN) != 0) {
    // errno is saved first because unlink may overwrite it.
    const int error = errno;
    if (at_path) ::unlink(address.name.c_str());
    return fail_errno(error);
  }
  return fd;
}

Expected<UniqueFd> connect_local(const LocalAddress& address) {
  auto addr = to_sockaddr(address);
  if (!addr) return fail_errno(ENAMETOOLONG);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail_errno(errno);
  int r;
  do {
    r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr->first), addr->second);
  } while (r != 0 && errno == EINTR);
  // A full backlog gives EAGAIN on a non-blocking Unix socket: the same as nobody there yet.
  if (r != 0) return fail_errno(errno);
  return fd;
}

UniqueFd accept_local(int listener) {
  for (;;) {
    // Interrupted or aborted accepts are retried. Any other failure, including EAGAIN when nothing
    // waits, returns the empty descriptor.
    UniqueFd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (conn || (errno != EINTR && errno != ECONNABORTED)) return conn;
  }
}

std::optional<uid_t> peer_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The length check makes sure the whole credential structure was filled before its uid is
  // trusted as set.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  return cred.uid;
}

uid_t current_user() { return ::getuid(); }

void end_sending(int fd) { ::shutdown(fd, SHUT_WR); }

std::optional<std::size_t> send_some(int fd, std::string_view data) {
  for (;;) {
    // MSG_NOSIGNAL makes a closed peer show up as EPIPE, which returns none, instead of a signal.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::nullopt;
  }
}

ReceiveState receive_some(int fd, std::string& into, std::size_t limit) {
  char buffer[65536];
  // Reads until the data runs out or the size passes the limit. One read can overshoot by up to 64
  // KiB, so the caller compares into.size() with its limit.
  while (into.size() <= limit) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return ReceiveState::Ended;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? ReceiveState::Open : ReceiveState::Broken;
  }
  return ReceiveState::Open;
}

bool wait_ready(int fd, bool for_sending, std::optional<std::chrono::milliseconds> limit) {
  // With no limit the end time is never reached, and the poll wait below stays at -1, which
  // blocks.
  const auto end = limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point::max();
  for (;;) {
    int wait = -1;
    if (limit) {
      // Rounding up means 0.4 ms left still waits 1 ms rather than 0. The clamp to 2^30 keeps the
      // wait within an int.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      wait = static_cast<int>(std::min<decltype(left)>(left, 1 << 30));
    }
    pollfd p{fd, static_cast<short>(for_sending ? POLLOUT : POLLIN), 0};
    int r = ::poll(&p, 1, wait);
    if (r > 0) return true;  // ready, or an error or hang-up that the next transfer tells
    // EINTR goes round again with the remaining time recomputed. Any other poll failure counts as
    // ready, so the next transfer reports it.
    if (r < 0 && errno != EINTR) return true;
  }
}

}  // namespace platform
