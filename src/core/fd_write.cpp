/*
 * Writes a whole buffer to a descriptor, retrying after EINTR and partial writes, and returns the
 * errno of the first real failure.
 */
#include "core/fd_write.h"

#include <unistd.h>

#include <cerrno>

namespace quorvan {

int write_fully(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return ENOSPC;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace quorvan
