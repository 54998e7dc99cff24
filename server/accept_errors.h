#pragma once
// Which failures of accept() pass: the listener goes on after a short pause.

#include <cerrno>

namespace nr {

// Out of descriptors or memory, a connection aborted before it was accepted,
// and the network errors that Linux hands on from a pending connection.
inline bool isPassingAcceptError(int e) {
  switch (e) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EINTR: case EAGAIN:
    case EPROTO: case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP:
    case ENETUNREACH: case ENETDOWN: case EPERM:
      return true;
    default:
      return false;
  }
}

}  // namespace nr
