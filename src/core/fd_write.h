// Writing a whole buffer to a file descriptor: goes on after partial writes and EINTR.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvan {

// Writes all of [data, data + size) to `fd`. Returns 0, or the errno of the write that failed (ENOSPC when
// the descriptor takes nothing, as a full regular file does).
int write_fully(int fd, const void* data, size_t size);
inline int write_fully(int fd, std::string_view text) { return write_fully(fd, text.data(), text.size()); }

}  // namespace quorvan
