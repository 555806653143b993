// One launcher per user: the first copy holds a flock'ed lock file and listens on a Unix socket in
// the user's runtime folder; later copies hand their command line over the socket and end.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/files.h"
#include "platform/processes.h"  // command_line_args, UniqueFd
#include "shell/backend.h"
#include "shell/plugins/plugins.h"

namespace shell {

namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;
using Clock = std::chrono::steady_clock;

// The largest hand-off taken; a larger one is dropped unread.
constexpr std::size_t kMaxHandoff = 64 * 1024;
// How long a connected peer may take to send its whole hand-off.
constexpr auto kReadDeadline = std::chrono::seconds(2);
// How long a copy that finds the lock held waits for its holder to listen. The holder listens
// right after taking the lock, so only a holder that has hung or died lets this run out.
constexpr auto kConnectRetry = std::chrono::seconds(3);
constexpr auto kConnectPause = std::chrono::milliseconds(5);
// Hand-offs read at the same time; beyond that the oldest unfinished one is dropped.
constexpr std::size_t kMaxPeers = 64;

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
LockAttempt try_lock_file(const fs::path& dir, std::string_view identifier) {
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

// The lock, held, and the socket, listening: what the first copy owns.
struct Claim {
  std::string identifier;
  UniqueFd lock;
  UniqueFd listener;
  fs::path socket_path;
};

// Binds and listens on the socket; the lock is ours, so a socket file left there belongs to a
// copy that has ended.
std::optional<Claim> listen_on(std::string identifier, UniqueFd lock, const fs::path& path, const sockaddr_un& addr) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::nullopt;
  ::unlink(path.c_str());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    ::unlink(path.c_str());
    return std::nullopt;
  }
  return Claim{std::move(identifier), std::move(lock), std::move(fd), path};
}

enum class Outcome { First, Second, Alone };
struct Attempt {
  Outcome outcome = Outcome::Alone;
  std::optional<Claim> claim;  // First
  sockaddr_un addr{};          // Second
};

Attempt attempt_claim(std::string_view identifier) {
  Attempt attempt;
  // Without a private folder there is no safe place for the lock and the socket: run alone.
  auto dir = runtime_dir(identifier);
  if (!dir) return attempt;
  fs::path socket_path = *dir / (std::string(identifier) + "-sic");
  auto addr = socket_address(socket_path);
  if (!addr) return attempt;
  auto lock = try_lock_file(*dir, identifier);
  if (lock.state == LockState::Unusable) return attempt;
  if (lock.state == LockState::HeldElsewhere) {
    attempt.outcome = Outcome::Second;
    attempt.addr = *addr;
    return attempt;
  }
  attempt.claim = listen_on(std::string(identifier), std::move(lock.fd), socket_path, *addr);
  attempt.outcome = attempt.claim ? Outcome::First : Outcome::Alone;
  return attempt;
}

// Taken by claim_single_instance in main, before the slow parts of the start; the plug-in takes it.
std::mutex early_mutex;
std::optional<Attempt> early_attempt;
std::string early_token;

std::string activation_token_from_environment() {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"})
    if (const char* value = std::getenv(name); value && value[0]) return value;
  return {};
}

// The tagged field: a letter, the length in decimal, ":", the bytes.
void put_field(std::string& out, char tag, std::string_view bytes) {
  out += tag;
  out += std::to_string(bytes.size());
  out += ':';
  out += bytes;
}

// One hand-off being read, off the main thread.
struct Peer {
  UniqueFd fd;
  Clock::time_point deadline;
  std::string data;
};

class SingleInstancePlugin final : public Plugin {
 public:
  explicit SingleInstancePlugin(SecondStartCallback callback)
      : callback_(std::make_shared<SecondStartCallback>(std::move(callback))) {}
  ~SingleInstancePlugin() override { stop(); }

  std::string_view name() const override { return "single-instance"; }

  platform::Expected<void> start(const AppHandle& app) override {
    std::string identifier(app.context().identifier());
    std::optional<Attempt> attempt;
    std::string token;
    {
      std::lock_guard lock(early_mutex);
      if (early_attempt && (!early_attempt->claim || early_attempt->claim->identifier == identifier)) {
        attempt = std::move(early_attempt);
        token = early_token;
      }
      early_attempt.reset();
    }
    if (!attempt) {
      attempt = attempt_claim(identifier);
      token = activation_token_from_environment();
    }
    if (attempt->outcome == Outcome::Second) {
      // Gives up only when no holder listens within the retry time; or it became the first copy.
      attempt = hand_over(app, identifier, attempt->addr, std::move(token));
    }
    if (attempt->outcome == Outcome::First) serve(app, std::move(*attempt->claim));
    return {};
  }

  void exit(const AppHandle&) override { stop(); }

 private:
  // A copy holds the lock: give it our command line, wait until it has handled it, and end. Its
  // holder may not be listening yet (it took the lock a moment ago), or may have ended meanwhile
  // (then the lock is free and this copy takes it).
  Attempt hand_over(const AppHandle& app, std::string_view identifier, const sockaddr_un& addr, std::string token) {
    const auto give_up = Clock::now() + kConnectRetry;
    for (;;) {
      UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!fd) return {};
      int r;
      do {
        r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
      } while (r != 0 && errno == EINTR);
      if (r == 0) {
        if (token.empty()) token = app.backend().request_activation_token();
        Handoff handoff{current_dir(), platform::command_line_args(), std::move(token)};
        bool answered = false;
        if (send_all(fd.get(), encode_handoff(handoff))) {
          ::shutdown(fd.get(), SHUT_WR);
          // The answer byte, or the end of the connection when the first copy dropped the hand-off.
          char answer;
          ssize_t n;
          while ((n = ::recv(fd.get(), &answer, 1, 0)) < 0 && errno == EINTR) {
          }
          answered = n == 1;
        }
        // Unanswered: the holder may be ending (a restart after an update). When it lets the
        // lock go, this copy carries on in its place rather than leave no launcher at all.
        if (!answered) {
          while (Clock::now() < give_up) {
            Attempt after = attempt_claim(identifier);
            if (after.outcome != Outcome::Second) return after;
            std::this_thread::sleep_for(kConnectPause);
          }
        }
        app.exit_now(0);
      }
      if (errno != ECONNREFUSED && errno != ENOENT && errno != EAGAIN) return {};
      Attempt again = attempt_claim(identifier);
      if (again.outcome != Outcome::Second) return again;
      if (Clock::now() >= give_up) return {};  // no one answers: an ordinary instance
      std::this_thread::sleep_for(kConnectPause);
    }
  }

  // Reads hand-offs on a thread of its own, each within its deadline and all at once, and hands
  // every complete one to the main thread; the socket and the lock stay ours until exit.
  void serve(const AppHandle& app, Claim claim) {
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
      ::unlink(claim.socket_path.c_str());
      return;
    }
    wake_read_ = UniqueFd(wake[0]);
    wake_write_ = UniqueFd(wake[1]);
    claim_ = std::move(claim);
    reader_ = std::thread([this, core = std::weak_ptr<detail::AppCore>(app.core_for_run())] { read_loop(core); });
  }

  void read_loop(const std::weak_ptr<detail::AppCore>& core) {
    std::vector<Peer> peers;
    std::vector<pollfd> fds;
    for (;;) {
      const auto now = Clock::now();
      int wait = -1;  // the nearest deadline, or none
      for (const auto& p : peers) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(p.deadline - now).count();
        left = std::max<decltype(left)>(left, 0);
        wait = wait < 0 ? static_cast<int>(left) : std::min(wait, static_cast<int>(left));
      }
      fds.assign({{wake_read_.get(), POLLIN, 0}, {claim_->listener.get(), POLLIN, 0}});
      for (const auto& p : peers) fds.push_back({p.fd.get(), POLLIN, 0});
      int r = ::poll(fds.data(), fds.size(), wait);
      if (r < 0 && errno != EINTR) return;
      if (fds[0].revents) return;  // the plug-in is stopping

      std::vector<Peer> still;
      for (std::size_t i = 0; i < peers.size(); ++i) {
        Peer& p = peers[i];
        bool keep = true;
        if (fds[i + 2].revents) keep = read_some(p, core);
        if (keep && Clock::now() >= p.deadline) keep = false;  // silent too long: dropped unanswered
        if (keep) still.push_back(std::move(p));
      }
      peers = std::move(still);

      if (r > 0 && fds[1].revents) {
        for (;;) {
          UniqueFd conn(::accept4(claim_->listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
          if (!conn) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            break;  // EAGAIN: nothing more waiting
          }
          if (!peer_is_us(conn.get())) continue;
          if (peers.size() >= kMaxPeers) peers.erase(peers.begin());
          peers.push_back(Peer{std::move(conn), Clock::now() + kReadDeadline, {}});
        }
      }
    }
  }

  // False when the peer is done with: handed on, or dropped.
  bool read_some(Peer& p, const std::weak_ptr<detail::AppCore>& core) {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::recv(p.fd.get(), buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
      if (n == 0) break;
      p.data.append(buffer, static_cast<std::size_t>(n));
      if (p.data.size() > kMaxHandoff) return false;
    }
    auto handoff = decode_handoff(p.data);
    if (!handoff) return false;
    auto c = core.lock();
    if (!c) return false;
    auto conn = std::make_shared<UniqueFd>(std::move(p.fd));
    AppHandle(c).run_on_main_thread([core, conn, callback = callback_, handoff = std::move(*handoff)]() mutable {
      auto c = core.lock();
      if (!c) return;
      AppHandle app(c);
      app.backend().set_activation_token(std::move(handoff.activation_token));
      try {
        if (auto* deep_link = app.try_get_state<DeepLink>()) deep_link->handle_deep_link_args(handoff.args);
        if (*callback) (*callback)(app, std::move(handoff.args), std::move(handoff.cwd));
      } catch (...) {
        // Nothing unwinds into the event loop; the second copy still gets its answer.
      }
      app.backend().set_activation_token({});
      send_all(conn->get(), "\x01");
    });
    return false;
  }

  void stop() {
    if (reader_.joinable()) {
      (void)!::write(wake_write_.get(), "x", 1);
      reader_.join();
    }
    if (claim_) {
      ::unlink(claim_->socket_path.c_str());
      claim_.reset();
    }
  }

  std::shared_ptr<SecondStartCallback> callback_;
  std::optional<Claim> claim_;
  UniqueFd wake_read_, wake_write_;
  std::thread reader_;
};

}  // namespace

std::string encode_handoff(const Handoff& handoff) {
  std::string out;
  put_field(out, 'd', handoff.cwd);
  for (const auto& arg : handoff.args) put_field(out, 'a', arg);
  if (!handoff.activation_token.empty()) put_field(out, 't', handoff.activation_token);
  return out;
}

std::optional<Handoff> decode_handoff(std::string_view received) {
  Handoff out;
  bool have_dir = false, have_token = false;
  while (!received.empty()) {
    const char tag = received[0];
    const auto colon = received.find(':');
    if (colon == std::string_view::npos || colon < 2 || colon > 7) return std::nullopt;
    std::size_t length = 0;
    for (char c : received.substr(1, colon - 1)) {
      if (c < '0' || c > '9') return std::nullopt;
      length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    if (colon > 2 && received[1] == '0') return std::nullopt;  // one way to write each length
    if (received.size() - colon - 1 < length) return std::nullopt;
    std::string bytes(received.substr(colon + 1, length));
    received.remove_prefix(colon + 1 + length);
    // The working directory first, then the arguments, then at most one token.
    if (tag == 'd' && !have_dir) {
      out.cwd = std::move(bytes);
      have_dir = true;
    } else if (tag == 'a' && have_dir && !have_token) {
      out.args.push_back(std::move(bytes));
    } else if (tag == 't' && have_dir && !have_token && !bytes.empty()) {
      out.activation_token = std::move(bytes);
      have_token = true;
    } else {
      return std::nullopt;
    }
  }
  if (!have_dir) return std::nullopt;
  return out;
}

bool claim_single_instance(std::string_view identifier) {
  // Read before the toolkit starts: it takes the variables out of the environment.
  std::string token = activation_token_from_environment();
  Attempt attempt = attempt_claim(identifier);
  const bool held_elsewhere = attempt.outcome == Outcome::Second;
  std::lock_guard lock(early_mutex);
  early_attempt = std::move(attempt);
  early_token = std::move(token);
  return held_elsewhere;
}

std::unique_ptr<Plugin> init_single_instance(SecondStartCallback callback) {
  return std::make_unique<SingleInstancePlugin>(std::move(callback));
}

}  // namespace shell
