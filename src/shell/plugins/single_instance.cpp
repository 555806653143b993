// One launcher per user: the first copy holds a flock'ed lock file in a folder of the user's own and
// listens on a Unix socket beside it and on a name in the abstract namespace; later copies hand
// their command line over and end once it has been handled.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "shell/core.h"  // kEndCeiling
#include "shell/plugins/plugins.h"

namespace shell {

namespace {

namespace fs = std::filesystem;
using platform::LocalAddress;
using platform::UniqueFd;
using Clock = std::chrono::steady_clock;

// A connected peer that sends nothing for this long is dropped unanswered; so is one that does
// not answer the receipt within it.
constexpr auto kReadIdle = std::chrono::seconds(5);
// How long a copy that finds the lock held waits for its holder to listen. The holder listens
// right after taking the lock, so only a holder that has hung or died lets this run out.
constexpr auto kConnectRetry = std::chrono::seconds(3);
constexpr auto kConnectPause = std::chrono::milliseconds(5);
// A first copy that takes no byte of the hand-off, or does not say it has it all, for this long
// is not reading: the second copy stops waiting. A first copy still starting reads within it.
constexpr auto kStall = std::chrono::seconds(15);
// How long a copy whose hand-off was closed unanswered waits for the lock, handing over again
// meanwhile. The holder is ending, and an end may take kEndCeiling (a slow disk) before the lock
// goes with the process; the margin covers that last step.
constexpr auto kTakeOver = detail::kEndCeiling + std::chrono::seconds(15);
constexpr auto kTakeOverPause = std::chrono::milliseconds(10);
// Hand-offs read at the same time; beyond that the oldest unfinished one is dropped.
constexpr std::size_t kMaxPeers = 64;
// The reader's work per round, so that no peer or listener keeps it from the others or from its
// stop: connections taken per listener, bytes read per peer.
constexpr int kAcceptsPerRound = 8;
constexpr std::size_t kReadPerRound = 256 * 1024;
// The first copy's answers: the whole hand-off has arrived, and it has been handled. Between them
// the second copy's: it is still there and waits for the handling, however long it takes.
constexpr char kReceived = '\x02';
constexpr char kHandled = '\x01';
constexpr char kWaiting = '\x03';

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
  UniqueFd at_path, by_name;  // either may be missing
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
  Claim claim{identifier, std::move(lock), {}, {}, std::nullopt};
  const LocalAddress at_path = path_address(dir, identifier);
  if (platform::fits_socket_address(at_path)) {
    platform::remove_entry(at_path.name);
    if (auto fd = platform::listen_local(at_path)) {
      claim.at_path = std::move(*fd);
      claim.socket_path = at_path.name;
    }
  }
  // Taken already: by another user (then only the folder's socket is ours), or by a copy of ours
  // that took its lock elsewhere.
  if (auto fd = platform::listen_local(abstract_address(identifier, claim.lock.get()))) claim.by_name = std::move(*fd);
  if (!claim.at_path && !claim.by_name) {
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

// The tagged field: a letter, the length in decimal (one way to write each), ":", the bytes. The
// hand-off ends with an empty end field, so that the first copy knows it has it all while the
// connection stays open for the answers both ways.
constexpr char kEndTag = 'e';

void put_field(std::string& out, char tag, std::string_view bytes) {
  out += tag;
  out += std::to_string(bytes.size());
  out += ':';
  out += bytes;
}

enum class FieldState { Whole, Partial, Bad };
struct Field {
  char tag = 0;
  std::string_view bytes;
  std::size_t size = 0;  // with its header
};

// The field at the front of the text: Partial while the text may still grow into one.
FieldState read_field(std::string_view text, Field& field) {
  if (text.empty()) return FieldState::Partial;
  std::size_t length = 0, i = 1;
  for (; i < text.size() && text[i] != ':'; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9' || i > 9 || (i == 2 && text[1] == '0')) return FieldState::Bad;
    length = length * 10 + static_cast<std::size_t>(c - '0');
  }
  if (i == text.size()) return FieldState::Partial;
  if (i == 1) return FieldState::Bad;
  if (text.size() - i - 1 < length) return FieldState::Partial;
  field = {text[0], text.substr(i + 1, length), i + 1 + length};
  return FieldState::Whole;
}

enum class TextState { Incomplete, Complete, Bad };

// Walks on from scanned (where the next field starts) as the text grows, so that a hand-off of
// many small fields read in many pieces is walked once.
TextState scan_text(std::string_view text, std::size_t& scanned) {
  for (;;) {
    Field field;
    switch (read_field(text.substr(scanned), field)) {
      case FieldState::Partial:
        return TextState::Incomplete;
      case FieldState::Bad:
        return TextState::Bad;
      case FieldState::Whole:
        break;
    }
    scanned += field.size;
    if (field.tag == kEndTag) return scanned == text.size() ? TextState::Complete : TextState::Bad;
  }
}

enum class Delivery { Handled, Dropped, Stalled };

// Sends the whole hand-off and waits for the answers: within kStall of the last sign of reading
// until the first copy says that it has it all; then, once this copy has said that it waits,
// without a limit (the handling may take as long as it takes). A copy that gives up before has
// not said so, and the first copy never handles its hand-off.
Delivery deliver(int fd, std::string_view text) {
  while (!text.empty()) {
    if (!platform::wait_ready(fd, /*for_sending=*/true, kStall)) return Delivery::Stalled;
    auto sent = platform::send_some(fd, text);
    if (!sent) return Delivery::Dropped;
    text.remove_prefix(*sent);
  }
  std::string answers;
  while (answers.empty()) {
    if (!platform::wait_ready(fd, /*for_sending=*/false, kStall)) return Delivery::Stalled;
    if (platform::receive_some(fd, answers, 16) != platform::ReceiveState::Open && answers.empty())
      return Delivery::Dropped;
  }
  if (answers != std::string_view(&kReceived, 1)) return Delivery::Dropped;
  for (std::string_view waiting(&kWaiting, 1); !waiting.empty();) {
    if (!platform::wait_ready(fd, /*for_sending=*/true, kStall)) return Delivery::Stalled;
    auto sent = platform::send_some(fd, waiting);
    if (!sent) return Delivery::Dropped;
    waiting.remove_prefix(*sent);
  }
  answers.clear();
  for (;;) {
    (void)platform::wait_ready(fd, /*for_sending=*/false, std::nullopt);
    const auto state = platform::receive_some(fd, answers, 16);
    if (answers == std::string_view(&kHandled, 1)) return Delivery::Handled;
    if (!answers.empty() || state != platform::ReceiveState::Open) return Delivery::Dropped;
  }
}

// One hand-off being read, off the main thread.
struct Peer {
  UniqueFd fd;
  Clock::time_point deadline;
  std::string data;
  std::size_t scanned = 0;
  std::optional<Handoff> handoff;  // whole and receipted: waiting for the second copy's answer
};

class SingleInstancePlugin final : public Plugin {
 public:
  explicit SingleInstancePlugin(SecondStartCallback callback)
      : callback_(std::make_shared<SecondStartCallback>(std::move(callback))) {}
  // Only here does anyone wait for the reader: the process is not ending through its end (that
  // leaves with the reader still closing connections), and each round of the reader is short.
  ~SingleInstancePlugin() override {
    if (reader_) {
      stopping_ = true;
      (void)!::write(wake_write_.get(), "s", 1);
      reader_->join();
      reader_.reset();
    }
    if (claim_ && claim_->socket_path) (void)platform::remove_file(*claim_->socket_path);
  }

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

  // The copy is ending: from now on every connection is closed unanswered, so that a second copy
  // waits for the lock instead of finding nobody listening. Nothing here waits for the reader.
  void exit(const AppHandle&) override {
    if (reader_ && !ending_.exchange(true)) (void)!::write(wake_write_.get(), "e", 1);
  }

 private:
  // A copy holds the lock: give it our command line, wait until it has handled it, and end. Its
  // holder may not be listening yet (it took the lock a moment ago), or may be ending (it closes
  // the hand-off unanswered; then this copy hands over to whoever holds the lock next, or takes
  // it itself once it is free). Everything is ready before the first connection, so that nothing
  // slow happens while the holder waits for it.
  Attempt hand_over(const AppHandle& app, std::string_view identifier, const std::vector<LocalAddress>& addresses,
                    std::string token) {
    if (token.empty()) token = app.backend().request_activation_token();
    const std::string text = encode_handoff({current_dir(), platform::command_line_args(), std::move(token)});
    if (text.size() > max_handoff_bytes()) {
      say(identifier, "this start's command line is too long to hand to the running copy");
      app.exit_now(1);
    }
    const auto give_up = Clock::now() + kConnectRetry;
    std::optional<Clock::time_point> take_over_until;  // set once a hand-off was dropped
    for (;;) {
      for (const LocalAddress& address : addresses) {
        auto fd = platform::connect_local(address);
        // Someone else's socket under our name: not a byte goes to it.
        if (!fd || !peer_is_us(fd->get())) continue;
        const Delivery delivery = deliver(fd->get(), text);
        if (delivery == Delivery::Handled) app.exit_now(0);
        if (delivery == Delivery::Stalled) {
          say(identifier, "the running copy takes no hand-off: this start's command line is lost");
          app.exit_now(1);
        }
        if (!take_over_until) take_over_until = Clock::now() + kTakeOver;
        break;  // the other address is the same holder's
      }
      Attempt again = attempt_claim(identifier);
      if (again.outcome != Outcome::Second) {
        say_alone(identifier, again);
        return again;
      }
      const auto now = Clock::now();
      if (take_over_until && now >= *take_over_until) {
        say(identifier, "the running copy dropped the hand-off: this start's command line is lost");
        app.exit_now(1);
      }
      if (!take_over_until && now >= give_up) {
        say(identifier, "a copy holds the lock but does not answer: this copy runs on its own");
        return {};
      }
      std::this_thread::sleep_for(take_over_until ? kTakeOverPause : kConnectPause);
    }
  }

  // Reads hand-offs on a thread of its own, each within its deadline and all at once, and hands
  // every complete one to the main thread; the sockets and the lock stay ours until the process
  // ends.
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

  // Every round does a bounded amount of work for each listener and each peer, then polls again:
  // no stream of connections, foreign or ours, keeps the reader from the others or from its stop.
  void read_loop(const std::weak_ptr<detail::AppCore>& core) {
    const std::size_t limit = max_handoff_bytes();
    std::vector<Peer> peers;
    std::vector<pollfd> fds;
    bool ending = false;
    for (;;) {
      const auto now = Clock::now();
      int wait = -1;  // the nearest deadline, or none
      for (const auto& p : peers) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(p.deadline - now).count();
        left = std::max<decltype(left)>(left, 0);
        wait = wait < 0 ? static_cast<int>(left) : std::min(wait, static_cast<int>(left));
      }
      fds.assign({{wake_read_.get(), POLLIN, 0}, {claim_->at_path.get(), POLLIN, 0}, {claim_->by_name.get(), POLLIN, 0}});
      for (const auto& p : peers) fds.push_back({p.fd.get(), POLLIN, 0});
      const int r = ::poll(fds.data(), fds.size(), wait);
      if (r < 0 && errno != EINTR) return;

      if (fds[0].revents) {
        char drained[16];
        while (::read(wake_read_.get(), drained, sizeof drained) > 0) {
        }
        if (stopping_) return;
        if (ending_ && !ending) {
          // Nothing read so far is handled. Our copies reach the folder's socket, which no
          // other user can; the abstract name, which anyone can flood, goes when that is there.
          ending = true;
          peers.clear();
          if (claim_->at_path) claim_->by_name.reset();
          continue;
        }
      }

      std::vector<Peer> still;
      for (std::size_t i = 0; i < peers.size(); ++i) {
        Peer& p = peers[i];
        bool keep = true;
        if (fds[3 + i].revents) keep = step(p, core, limit);
        if (keep && Clock::now() >= p.deadline) keep = false;  // silent too long: dropped unanswered
        if (keep) still.push_back(std::move(p));
      }
      peers = std::move(still);

      for (std::size_t l = 1; r > 0 && l <= 2; ++l) {
        if (!fds[l].revents || fds[l].fd < 0) continue;
        for (int n = 0; n < kAcceptsPerRound; ++n) {
          UniqueFd conn = platform::accept_local(fds[l].fd);
          if (!conn) break;
          // Closed at once: a foreign peer costs one look at its user, and an ending copy
          // answers nobody.
          if (ending || !peer_is_us(conn.get())) continue;
          if (peers.size() >= kMaxPeers) peers.erase(peers.begin());
          peers.push_back(Peer{std::move(conn), Clock::now() + kReadIdle, {}, 0, std::nullopt});
        }
      }
    }
  }

  // False when the peer is done with: handed on, or dropped.
  bool step(Peer& p, const std::weak_ptr<detail::AppCore>& core, std::size_t limit) {
    if (p.handoff) {
      std::string answer;
      const auto state = platform::receive_some(p.fd.get(), answer, 1);
      if (answer.empty() && state == platform::ReceiveState::Open) return true;
      // Anything but "waiting" from a peer still there: it may have given up, so it is not ours.
      if (answer == std::string_view(&kWaiting, 1) && state == platform::ReceiveState::Open) hand_on(p, core);
      return false;
    }
    const std::size_t before = p.data.size();
    const auto state = platform::receive_some(p.fd.get(), p.data, std::min(limit, before + kReadPerRound));
    if (p.data.size() > limit || state == platform::ReceiveState::Broken) return false;
    if (p.data.size() > before) p.deadline = Clock::now() + kReadIdle;
    const TextState text = scan_text(p.data, p.scanned);
    // A peer that has stopped sending cannot say it waits.
    if (text == TextState::Bad || state != platform::ReceiveState::Open) return false;
    if (text == TextState::Incomplete) return true;
    auto handoff = decode_handoff(p.data);
    if (!handoff) return false;
    // The second copy stops timing us from here and says so; it may have given up just before.
    if (platform::send_some(p.fd.get(), std::string_view(&kReceived, 1)) != std::optional<std::size_t>(1)) return false;
    p.handoff = std::move(*handoff);
    p.data = std::string();
    p.deadline = Clock::now() + kReadIdle;
    return true;
  }

  // The second copy waits for this answer however long the main thread takes.
  void hand_on(Peer& p, const std::weak_ptr<detail::AppCore>& core) {
    auto c = core.lock();
    if (!c) return;
    auto conn = std::make_shared<UniqueFd>(std::move(p.fd));
    // When the loop takes no more work the connection closes unanswered: this copy is ending.
    AppHandle(c).run_on_main_thread([core, conn, callback = callback_, handoff = std::move(*p.handoff)]() mutable {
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
  }

  std::shared_ptr<SecondStartCallback> callback_;
  std::optional<Claim> claim_;
  UniqueFd wake_read_, wake_write_;
  std::atomic<bool> ending_{false}, stopping_{false};
  std::optional<platform::JoinableThread<bool>> reader_;
};

}  // namespace

std::string encode_handoff(const Handoff& handoff) {
  std::string out;
  put_field(out, 'd', handoff.cwd);
  for (const auto& arg : handoff.args) put_field(out, 'a', arg);
  if (!handoff.activation_token.empty()) put_field(out, 't', handoff.activation_token);
  put_field(out, kEndTag, {});
  return out;
}

std::optional<Handoff> decode_handoff(std::string_view received) {
  Handoff out;
  bool have_dir = false, have_token = false;
  for (;;) {
    Field field;
    if (read_field(received, field) != FieldState::Whole) return std::nullopt;
    received.remove_prefix(field.size);
    std::string bytes(field.bytes);
    // The working directory first, then the arguments, then at most one token, then the end.
    if (field.tag == kEndTag) {
      if (!have_dir || !bytes.empty() || !received.empty()) return std::nullopt;
      return out;
    }
    if (field.tag == 'd' && !have_dir) {
      out.cwd = std::move(bytes);
      have_dir = true;
    } else if (field.tag == 'a' && have_dir && !have_token) {
      out.args.push_back(std::move(bytes));
    } else if (field.tag == 't' && have_dir && !have_token && !bytes.empty()) {
      out.activation_token = std::move(bytes);
      have_token = true;
    } else {
      return std::nullopt;
    }
  }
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
