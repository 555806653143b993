#pragma once
// Stream sockets between processes of this machine (Unix domain), at a path or by a name in the
// abstract namespace. An abstract name needs no folder, so no state of the file system can spoil
// it, but every user of the network namespace sees it and may take it first: whoever uses one
// checks the user at the other end (peer_user) before a byte goes either way.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/expected.h"
#include "platform/files.h"  // UniqueFd

namespace platform {

struct LocalAddress {
  enum class Kind { Path, Abstract };
  Kind kind = Kind::Path;
  std::string name;  // the path, or the abstract name (without the leading NUL)
};

// Whether the address fits in a socket address at all.
bool fits_socket_address(const LocalAddress& address);

// Listens, non-blocking and closed on exec. A path must be free (an entry there: EADDRINUSE) and
// is made readable and writable by its owner only; an abstract name taken by anyone: EADDRINUSE.
Expected<UniqueFd> listen_local(const LocalAddress& address);
// Connects, non-blocking and closed on exec; ECONNREFUSED or ENOENT when nobody listens there.
Expected<UniqueFd> connect_local(const LocalAddress& address);
// One waiting connection, non-blocking and closed on exec; none when none waits (or it was
// aborted on the way).
UniqueFd accept_local(int listener);
// The user of the process at the other end: for an accepted socket the one that connected, for a
// connected one the one that listens. None when the system does not tell.
std::optional<uid_t> peer_user(int fd);
// This process's real user.
uid_t current_user();

// Tells the other side that nothing more will be sent.
void end_sending(int fd);

// Non-blocking transfers on such a socket. Sends what it can now, without a SIGPIPE; the count
// sent (0 when the buffer is full), or none when the connection is gone.
std::optional<std::size_t> send_some(int fd, std::string_view data);
// Appends what has arrived; Open when more may come, Ended when the other side has shut its
// sending down, Broken on an error.
enum class ReceiveState { Open, Ended, Broken };
ReceiveState receive_some(int fd, std::string& into, std::size_t limit);
// Waits until the socket can take data (for_sending) or has some (or its end) to read, at most
// the limit (none: no limit). False when the limit ran out.
bool wait_ready(int fd, bool for_sending, std::optional<std::chrono::milliseconds> limit);

}  // namespace platform
