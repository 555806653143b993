// One launcher per user: the first copy holds a flock'ed lock file and listens on a Unix socket in
// the user's runtime folder; later copies hand their command line over the socket and end.
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/io.h"  // command_line_args
#include "platform/utf8.h"
#include "shell/plugins/plugins.h"
#include "shell/plugins/unix_support.h"

namespace shell {

namespace {

namespace fs = std::filesystem;
using namespace unix_support;

// The largest hand-off taken, NUL included; a larger one is dropped unread.
constexpr std::size_t kMaxHandoff = 64 * 1024;
// How long a connected peer may take to send its whole hand-off.
constexpr auto kReadDeadline = std::chrono::seconds(2);


// A folder only this user can reach: owned by us, a real directory, no access for anyone else.
bool is_private_dir(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

std::optional<fs::path> runtime_dir(std::string_view identifier) {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && xdg[0] == '/' && is_private_dir(xdg))
    return fs::path(xdg);
  fs::path fallback = "/tmp/" + std::string(identifier) + "-" + std::to_string(::getuid());
  if (::mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  // Someone else's folder, or a symlink planted in /tmp, is never used.
  if (!is_private_dir(fallback)) return std::nullopt;
  return fallback;
}

enum class LockState { Ours, HeldElsewhere, Unusable };
struct LockAttempt {
  UniqueFd fd;
  LockState state = LockState::Unusable;
};

// Opens "<identifier>-sim" in the folder and tries its lock without waiting.
LockAttempt try_lock(const fs::path& dir, std::string_view identifier) {
  LockAttempt attempt;
  const fs::path path = dir / (std::string(identifier) + "-sim");
  attempt.fd = UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!attempt.fd) return attempt;
  int locked;
  do {
    locked = ::flock(attempt.fd.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked == 0)
    attempt.state = LockState::Ours;
  else if (errno == EWOULDBLOCK)
    attempt.state = LockState::HeldElsewhere;
  return attempt;
}

std::optional<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof(addr.sun_path)) return std::nullopt;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The hand-off of one connection: up to the NUL or the end, within the size bound and the deadline.
std::optional<std::string> read_handoff(int fd) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + kReadDeadline;
  std::string data;
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return data;
    data.append(buffer, static_cast<std::size_t>(n));
    std::size_t nul = data.find('\0');
    if (nul != std::string::npos) {
      if (nul + 1 > kMaxHandoff) return std::nullopt;
      data.resize(nul + 1);
      return data;
    }
    if (data.size() > kMaxHandoff) return std::nullopt;
  }
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  return cred.uid == ::getuid();
}

std::string current_dir() {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  return ec ? std::string() : cwd.string();
}

class SingleInstancePlugin final : public Plugin {
 public:
  explicit SingleInstancePlugin(SecondStartCallback callback) : callback_(std::move(callback)) {}
  ~SingleInstancePlugin() override { close_listener(); }

  std::string_view name() const override { return "single-instance"; }

  platform::Expected<void> start(const AppHandle& app) override {
    std::string identifier(app.context().identifier());
    // Without a private folder there is no safe place for the lock and the socket: run alone.
    auto dir = runtime_dir(identifier);
    if (!dir) return {};

    auto lock = try_lock(*dir, identifier);
    if (lock.state == LockState::Unusable) return {};

    fs::path socket_path = *dir / (identifier + "-sic");
    auto addr = socket_address(socket_path);
    if (!addr) return {};

    if (lock.state == LockState::Ours) {
      lock_ = std::move(lock.fd);
      listen_on(app, socket_path, *addr);
      return {};
    }
    hand_over(app, *addr);
    return {};
  }

  void exit(const AppHandle&) override { close_listener(); }

 private:
  void listen_on(const AppHandle& app, const fs::path& path, const sockaddr_un& addr) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return;
    // We hold the lock, so a socket file left here belongs to a copy that has ended.
    ::unlink(path.c_str());
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return;
    socket_path_ = path;
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 16) != 0) {
      close_listener();
      return;
    }
    listener_ = std::move(fd);
    std::weak_ptr<detail::AppCore> core = app.core_for_run();
    watch_ = app.watch_fd(listener_.get(), [this, core] {
      auto c = core.lock();
      if (!c) return;
      try {
        accept_pending(AppHandle(c));
      } catch (...) {
        // Nothing unwinds into the event loop. The connection is closed unanswered, which the
        // second copy takes as the end of its hand-off.
      }
    });
  }

  void accept_pending(const AppHandle& app) {
    for (;;) {
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // EAGAIN: nothing more waiting
      }
      handle_connection(app, conn.get());
    }
  }

  void handle_connection(const AppHandle& app, int fd) {
    if (!peer_is_us(fd)) return;
    auto text = read_handoff(fd);
    if (!text) return;
    auto forwarded = split_handoff(*text);
    if (auto* deep_link = app.try_get_state<DeepLink>()) deep_link->handle_deep_link_args(forwarded.args);
    if (callback_) callback_(app, std::move(forwarded.args), std::move(forwarded.cwd));
    send_all(fd, "\x01");
  }

  // A copy runs already: give it our command line, wait until it has handled it, and end. When no
  // copy answers on the socket, this one runs as an ordinary instance.
  void hand_over(const AppHandle& app, const sockaddr_un& addr) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return;
    int r;
    do {
      r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (r != 0 && errno == EINTR);
    if (r != 0) return;

    std::string text = current_dir();
    for (const auto& arg : platform::command_line_args()) text += "|" + arg;
    text += '\0';
    if (send_all(fd.get(), text)) {
      // The answer byte, or the end of the connection when the first copy dropped the hand-off.
      char answer;
      while (::recv(fd.get(), &answer, 1, 0) < 0 && errno == EINTR) {
      }
    }
    app.exit_now(0);
  }

  void close_listener() {
    watch_.reset();
    listener_.reset();
    if (socket_path_) {
      ::unlink(socket_path_->c_str());
      socket_path_.reset();
    }
  }

  SecondStartCallback callback_;
  UniqueFd lock_;
  UniqueFd listener_;
  std::optional<fs::path> socket_path_;
  std::shared_ptr<void> watch_;
};

}  // namespace

ForwardedCommandLine split_handoff(std::string_view received) {
  received = received.substr(0, received.find('\0'));
  std::string text = platform::utf8_decode(received);
  ForwardedCommandLine out;
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    std::size_t bar = text.find('|', start);
    std::string piece = text.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    if (first) {
      out.cwd = std::move(piece);
      first = false;
    } else {
      out.args.push_back(std::move(piece));
    }
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return out;
}

bool single_instance_held_elsewhere(std::string_view identifier) {
  auto dir = runtime_dir(identifier);
  // A lock taken here goes again when the attempt's descriptor closes, before the plug-in starts.
  return dir && try_lock(*dir, identifier).state == LockState::HeldElsewhere;
}

std::unique_ptr<Plugin> init_single_instance(SecondStartCallback callback) {
  return std::make_unique<SingleInstancePlugin>(std::move(callback));
}

}  // namespace shell
