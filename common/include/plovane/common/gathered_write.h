#pragma once
// Gathered writes (writev, sendmsg) that the system may take in part.

#include <sys/uio.h>

#include <cstddef>

namespace plovane {

// Moves past the `written` bytes that a gathered write took: `first` becomes the first vector
// with bytes left (or `count`), and that vector starts at its first byte not yet written.
inline void advanceVectors(iovec* vectors, std::size_t count, std::size_t& first, std::size_t written) {
  while (written > 0 && first < count) {
    const std::size_t step = written < vectors[first].iov_len ? written : vectors[first].iov_len;
    vectors[first].iov_base = static_cast<char*>(vectors[first].iov_base) + step;
    vectors[first].iov_len -= step;
    written -= step;
    if (vectors[first].iov_len == 0) ++first;
  }
}

}  // namespace plovane
