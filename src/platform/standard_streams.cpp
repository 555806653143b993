#include "platform/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

void open_missing_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number, so fd itself while the ones below it are open.
    const int opened = ::open("/dev/null", O_RDWR | O_NOCTTY);
    if (opened < 0) return;  // no /dev/null: nothing better to put there
    if (opened != fd) {
      (void)::dup2(opened, fd);
      ::close(opened);
    }
  }
}

}  // namespace platform
