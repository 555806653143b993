// One launcher per user: the first copy holds a flock'ed lock file in a folder of the user's own and
// listens on a Unix socket beside it and on a name in the abstract namespace; later copies hand
// their command line over and end once it has been handled.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/files.h"
#include "platform/local_socket.h"
#include "platform/processes.h"  // command_line_args
#include "platform/thread.h"
#include "shell/backend.h"
#include "shell/plugins/plugins.h"

namespace shell {

namespace {

namespace fs = std::filesystem;
using platform::LocalAddress;
using platform::UniqueFd;
using Clock = std::chrono::steady_clock;

// A connected peer that sends nothing for this long is dropped unanswered.
constexpr auto kReadIdle = std::chrono::seconds(5);
// How long a copy that finds the lock held waits for its holder to listen. The holder listens
// right after taking the lock, so only a holder that has hung or died lets this run out.
constexpr auto kConnectRetry = std::chrono::seconds(3);
constexpr auto kConnectPause = std::chrono::milliseconds(5);
// A first copy that takes no byte of the hand-off, or does not say it has it all, for this long
// is not reading: the second copy stops waiting. A first copy still starting reads within it.
constexpr auto kStall = std::chrono::seconds(15);
// How long a copy whose hand-off was closed unanswered waits for the lock: longer than the end of
// a first copy takes at most.
constexpr auto kTakeOver = std::chrono::seconds(15);
constexpr auto kTakeOverPause = std::chrono::milliseconds(10);
// Hand-offs read at the same time; beyond that the oldest unfinished one is dropped.
constexpr std::size_t kMaxPeers = 64;
// The first copy's answers: the whole hand-off has arrived, and it has been handled.
constexpr char kReceived = '\x02';
constexpr char kHandled = '\x01';

// The largest hand-off: every command line the system can start a program with, the working
// directory and the token. The kernel takes at most 6 MiB of arguments and environment whatever
// the stack limit; the other copy may run with a larger one than this copy.
std::size_t max_handoff_bytes() {
  constexpr std::size_t kKernelCeiling = 6 * 1024 * 1024;
  const long own = ::sysconf(_SC_ARG_MAX);
  const std::size_t args = std::max<std::size_t>(own > 0 ? static_cast<std::size_t>(own) : 0, kKernelCeiling);
  return args + 2 * PATH_MAX + 64 * 1024;
}

void say(std::string_view identifier, std::string_view text) {
  std::string line = std::string(identifier) + ": " + std::string(text) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// Where the lock may be, in order; every copy of this user walks the same list and stops at the
// first folder in which it can open the lock file. The runtime folder, else its usual stand-in in
// /tmp, else (the runtime folder unfit and the stand-in taken by someone else) the program's folder
// under the user's configuration home. A folder is made only when the walk reaches it.
constexpr int kLockFolders = 3;
std::optional<fs::path> lock_folder(int index, std::string_view identifier) {
  if (index == 0) {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg && xdg[0] == '/' && platform::is_users_folder(xdg, true)) return fs::path(xdg);
  } else if (index == 1) {
    fs::path fallback = "/tmp/" + std::string(identifier) + "-" + std::to_string(platform::current_user());
    platform::make_private_folder(fallback);
    // Someone else's folder, or a symlink planted in /tmp, is never used.
    if (platform::is_users_folder(fallback, true)) return fallback;
  } else if (auto config = platform::xdg_base_dir("XDG_CONFIG_HOME", ".config")) {
    fs::path own = *config / std::string(identifier);
    std::error_code ec;
    fs::create_directories(own, ec);
    if (platform::is_users_folder(own, false)) return own;
  }
  return std::nullopt;
}

using LockState = platform::ExclusiveLockAttempt::State;

// "<identifier>-sim" in the folder, its lock tried without waiting. A read-only folder still
// lends its lock file when the file is there already.
platform::ExclusiveLockAttempt try_lock_file(const fs::path& dir, std::string_view identifier) {
  return platform::try_exclusive_lock(dir / (std::string(identifier) + "-sim"));
}

LocalAddress path_address(const fs::path& dir, std::string_view identifier) {
  return {LocalAddress::Kind::Path, (dir / (std::string(identifier) + "-sic")).string()};
}

// Per user and per lock file: one user's copies never meet another's by name, though another
// user may take it, and copies meet only over the lock they share (copies with another runtime
// folder have a lock, and a launcher, of their own).
LocalAddress abstract_address(std::string_view identifier, int lock_fd) {
  std::string name = std::string(identifier) + "-sic-" + std::to_string(platform::current_user());
  if (auto identity = platform::file_identity(lock_fd)) name += "-" + *identity;
  return {LocalAddress::Kind::Abstract, std::move(name)};
}

bool peer_is_us(int fd) { return platform::peer_user(fd) == platform::current_user(); }

std::string current_dir() {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// The lock, held, and the sockets, listening: what the first copy owns.
struct Claim {
  std::string identifier;
  UniqueFd lock;
  std::vector<UniqueFd> listeners;
  std::optional<fs::path> socket_path;
};

enum class Outcome { First, Second, Alone };
struct Attempt {
  Outcome outcome = Outcome::Alone;
  std::optional<Claim> claim;           // First
  std::vector<LocalAddress> addresses;  // Second: where the holder may listen, in order
  std::string why;                      // Alone
};

// The lock is ours, so whatever is at the socket path is left by a copy that has ended. The
// socket in the folder serves copies in another network namespace; the abstract name serves every
// state of the folder (read-only, too long a path, something there that will not go).
Attempt listen_for_copies(std::string identifier, UniqueFd lock, const fs::path& dir) {
  Claim claim{identifier, std::move(lock), {}, std::nullopt};
  const LocalAddress at_path = path_address(dir, identifier);
  if (platform::fits_socket_address(at_path)) {
    platform::remove_entry(at_path.name);
    if (auto fd = platform::listen_local(at_path)) {
      claim.listeners.push_back(std::move(*fd));
      claim.socket_path = at_path.name;
    }
  }
  // Taken already: by another user (then only the folder's socket is ours), or by a copy of ours
  // that took its lock elsewhere.
  if (auto fd = platform::listen_local(abstract_address(identifier, claim.lock.get())))
    claim.listeners.push_back(std::move(*fd));
  if (claim.listeners.empty()) {
    Attempt alone;
    alone.why = "no socket can be had (the name is taken and the folder " + dir.string() + " takes none)";
    return alone;
  }
  Attempt first;
  first.outcome = Outcome::First;
  first.claim = std::move(claim);
  return first;
}

Attempt attempt_claim(std::string_view identifier) {
  for (int index = 0; index < kLockFolders; ++index) {
    const auto dir = lock_folder(index, identifier);
    if (!dir) continue;
    platform::ExclusiveLockAttempt lock = try_lock_file(*dir, identifier);
    if (lock.state == LockState::Unusable) continue;
    if (lock.state == LockState::HeldElsewhere) {
      Attempt second;
      second.outcome = Outcome::Second;
      if (auto at_path = path_address(*dir, identifier); platform::fits_socket_address(at_path))
        second.addresses.push_back(std::move(at_path));
      second.addresses.push_back(abstract_address(identifier, lock.fd.get()));
      return second;
    }
    return listen_for_copies(std::string(identifier), std::move(lock.fd), *dir);
  }
  Attempt alone;
  alone.why = "no folder of this user's takes the lock";
  return alone;
}

void say_alone(std::string_view identifier, const Attempt& attempt) {
  if (attempt.outcome == Outcome::Alone)
    say(identifier, "single instance unavailable, " + attempt.why + ": this copy runs on its own");
}

// Taken by claim_single_instance in main, before the slow parts of the start; the plug-in takes it.
std::mutex early_mutex;
std::optional<Attempt> early_attempt;
std::string early_identifier;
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

enum class Delivery { Handled, Dropped, Stalled };

// Sends the whole hand-off and waits for the answers: without a limit once the first copy has
// said that it has it all (its handling may take as long as it takes), within kStall of the
// last sign of reading before that.
Delivery deliver(int fd, std::string_view text) {
  while (!text.empty()) {
    if (!platform::wait_ready(fd, /*for_sending=*/true, kStall)) return Delivery::Stalled;
    auto sent = platform::send_some(fd, text);
    if (!sent) return Delivery::Dropped;
    text.remove_prefix(*sent);
  }
  platform::end_sending(fd);
  std::string answers;
  bool received = false;
  for (;;) {
    std::optional<std::chrono::milliseconds> limit;
    if (!received) limit = kStall;
    if (!platform::wait_ready(fd, /*for_sending=*/false, limit)) return Delivery::Stalled;
    auto state = platform::receive_some(fd, answers, 16);
    if (answers.find(kHandled) != std::string::npos) return Delivery::Handled;
    received = answers.find(kReceived) != std::string::npos;
    if (state != platform::ReceiveState::Open || answers.size() > 8) return Delivery::Dropped;
  }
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
      if (early_attempt && early_identifier == identifier) {
        attempt = std::move(early_attempt);
        token = early_token;
      }
      early_attempt.reset();
    }
    if (!attempt) {
      attempt = attempt_claim(identifier);
      say_alone(identifier, *attempt);
      token = activation_token_from_environment();
    }
    if (attempt->outcome == Outcome::Second) {
      // Ends the process, or gives up when no holder listens within the retry time, or finds
      // itself the first copy.
      attempt = hand_over(app, identifier, attempt->addresses, std::move(token));
    }
    if (attempt->outcome == Outcome::First) return serve(app, std::move(*attempt->claim));
    return {};
  }

  void exit(const AppHandle&) override { stop(); }

 private:
  // A copy holds the lock: give it our command line, wait until it has handled it, and end. Its
  // holder may not be listening yet (it took the lock a moment ago), or may have ended meanwhile
  // (then the lock is free and this copy takes it). Everything is ready before the first
  // connection, so that nothing slow happens while the holder waits for it.
  Attempt hand_over(const AppHandle& app, std::string_view identifier, const std::vector<LocalAddress>& addresses,
                    std::string token) {
    if (token.empty()) token = app.backend().request_activation_token();
    const std::string text = encode_handoff({current_dir(), platform::command_line_args(), std::move(token)});
    if (text.size() > max_handoff_bytes()) {
      say(identifier, "this start's command line is too long to hand to the running copy");
      app.exit_now(1);
    }
    const auto give_up = Clock::now() + kConnectRetry;
    for (;;) {
      for (const LocalAddress& address : addresses) {
        auto fd = platform::connect_local(address);
        // Someone else's socket under our name: not a byte goes to it.
        if (!fd || !peer_is_us(fd->get())) continue;
        switch (deliver(fd->get(), text)) {
          case Delivery::Handled:
            app.exit_now(0);
          case Delivery::Stalled:
            say(identifier, "the running copy takes no hand-off: this start's command line is lost");
            app.exit_now(1);
          case Delivery::Dropped:
            // Unanswered: the holder may be ending (a restart after an update). When it lets the
            // lock go, this copy carries on in its place rather than leave no launcher at all.
            if (auto after = take_over(identifier)) return std::move(*after);
            say(identifier, "the running copy dropped the hand-off: this start's command line is lost");
            app.exit_now(1);
        }
      }
      Attempt again = attempt_claim(identifier);
      if (again.outcome != Outcome::Second) {
        say_alone(identifier, again);
        return again;
      }
      if (Clock::now() >= give_up) {
        say(identifier, "a copy holds the lock but does not answer: this copy runs on its own");
        return {};
      }
      std::this_thread::sleep_for(kConnectPause);
    }
  }

  // The lock, once its holder has let it go; nothing when it still holds it after kTakeOver.
  static std::optional<Attempt> take_over(std::string_view identifier) {
    const auto end = Clock::now() + kTakeOver;
    while (Clock::now() < end) {
      Attempt after = attempt_claim(identifier);
      if (after.outcome != Outcome::Second) {
        say_alone(identifier, after);
        return after;
      }
      std::this_thread::sleep_for(kTakeOverPause);
    }
    return std::nullopt;
  }

  // Reads hand-offs on a thread of its own, each within its deadline and all at once, and hands
  // every complete one to the main thread; the sockets and the lock stay ours until exit.
  platform::Expected<void> serve(const AppHandle& app, Claim claim) {
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return platform::fail("single instance: no pipe for its reader");
    wake_read_ = UniqueFd(wake[0]);
    wake_write_ = UniqueFd(wake[1]);
    claim_ = std::move(claim);
    auto reader = platform::spawn_thread<bool>(0, "single-instance",
                                               [this, core = std::weak_ptr<detail::AppCore>(app.core_for_run())] {
                                                 read_loop(core);
                                                 return true;
                                               });
    if (!reader) {
      claim_.reset();
      return platform::fail("single instance: unable to start its reader thread: " + reader.error().text);
    }
    reader_.emplace(std::move(*reader));
    return {};
  }

  void read_loop(const std::weak_ptr<detail::AppCore>& core) {
    const std::size_t limit = max_handoff_bytes();
    const std::size_t listeners = claim_->listeners.size();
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
      fds.assign({{wake_read_.get(), POLLIN, 0}});
      for (const auto& l : claim_->listeners) fds.push_back({l.get(), POLLIN, 0});
      for (const auto& p : peers) fds.push_back({p.fd.get(), POLLIN, 0});
      int r = ::poll(fds.data(), fds.size(), wait);
      if (r < 0 && errno != EINTR) return;
      if (fds[0].revents) return;  // the plug-in is stopping

      std::vector<Peer> still;
      for (std::size_t i = 0; i < peers.size(); ++i) {
        Peer& p = peers[i];
        bool keep = true;
        if (fds[1 + listeners + i].revents) keep = read_some(p, core, limit);
        if (keep && Clock::now() >= p.deadline) keep = false;  // silent too long: dropped unanswered
        if (keep) still.push_back(std::move(p));
      }
      peers = std::move(still);

      for (std::size_t l = 0; r > 0 && l < listeners; ++l) {
        if (!fds[1 + l].revents) continue;
        while (UniqueFd conn = platform::accept_local(claim_->listeners[l].get())) {
          if (!peer_is_us(conn.get())) continue;
          if (peers.size() >= kMaxPeers) peers.erase(peers.begin());
          peers.push_back(Peer{std::move(conn), Clock::now() + kReadIdle, {}});
        }
      }
    }
  }

  // False when the peer is done with: handed on, or dropped.
  bool read_some(Peer& p, const std::weak_ptr<detail::AppCore>& core, std::size_t limit) {
    const std::size_t before = p.data.size();
    const auto state = platform::receive_some(p.fd.get(), p.data, limit);
    if (p.data.size() > limit || state == platform::ReceiveState::Broken) return false;
    if (p.data.size() > before) p.deadline = Clock::now() + kReadIdle;
    if (state == platform::ReceiveState::Open) return true;
    auto handoff = decode_handoff(p.data);
    if (!handoff) return false;
    auto c = core.lock();
    if (!c) return false;
    auto conn = std::make_shared<UniqueFd>(std::move(p.fd));
    // The second copy stops timing us from here: the main thread may be busy a while.
    (void)platform::send_some(conn->get(), std::string_view(&kReceived, 1));
    // When the loop takes no more work the connection closes unanswered: this copy is ending.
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
      (void)platform::send_some(conn->get(), std::string_view(&kHandled, 1));
    });
    return false;
  }

  void stop() {
    if (reader_) {
      (void)!::write(wake_write_.get(), "x", 1);
      reader_->join();
      reader_.reset();
    }
    if (claim_) {
      if (claim_->socket_path) (void)platform::remove_file(*claim_->socket_path);
      claim_.reset();
    }
  }

  std::shared_ptr<SecondStartCallback> callback_;
  std::optional<Claim> claim_;
  UniqueFd wake_read_, wake_write_;
  std::optional<platform::JoinableThread<bool>> reader_;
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
    if (colon == std::string_view::npos || colon < 2 || colon > 10) return std::nullopt;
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

platform::ExclusiveLockAttempt try_single_instance_lock(std::string_view identifier) {
  for (int index = 0; index < kLockFolders; ++index) {
    const auto dir = lock_folder(index, identifier);
    if (!dir) continue;
    platform::ExclusiveLockAttempt lock = try_lock_file(*dir, identifier);
    if (lock.state != LockState::Unusable) return lock;
  }
  return {};
}

bool claim_single_instance(std::string_view identifier) {
  // Read before the toolkit starts: it takes the variables out of the environment.
  std::string token = activation_token_from_environment();
  Attempt attempt = attempt_claim(identifier);
  say_alone(identifier, attempt);
  const bool held_elsewhere = attempt.outcome == Outcome::Second;
  std::lock_guard lock(early_mutex);
  early_attempt = std::move(attempt);
  early_identifier = std::string(identifier);
  early_token = std::move(token);
  return held_elsewhere;
}

std::unique_ptr<Plugin> init_single_instance(SecondStartCallback callback) {
  return std::make_unique<SingleInstancePlugin>(std::move(callback));
}

}  // namespace shell
