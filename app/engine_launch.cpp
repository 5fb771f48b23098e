// The web engine learns the number of each helper process it launches from that
// process's first message on a socket of their own (the number as the sender's
// credentials). A helper that ends before it sent it (killed the moment it shows, as an
// out-of-memory killer or a person may do) leaves the engine reading the socket's end,
// and the engine then stops the whole program with a fatal GLib error, which no log
// handler can turn back: the folders' commands and runners would go with it.
//
// Its read passes through here (this definition comes before the C library's for every
// library of the program). Only that read, the end of a socket that passes
// credentials read for one byte with room for them, is answered otherwise: as the
// message of a stand-in that has already ended. The engine then finds its connection
// to the helper closed at once, as after any end of the helper: the page's process
// ended, and the program brings the page back as it does then. Every other read is the
// C library's own.
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

using Recvmsg = ssize_t (*)(int, msghdr*, int);

Recvmsg real_recvmsg() {
  static const auto real = reinterpret_cast<Recvmsg>(::dlsym(RTLD_NEXT, "recvmsg"));
  return real;
}

// The engine's read: one byte, room for one set of credentials, on a socket that asks
// for them.
bool launch_read(int fd, const msghdr* msg, std::size_t room) {
  if (msg == nullptr || msg->msg_iovlen != 1 || msg->msg_iov == nullptr || msg->msg_iov[0].iov_len != 1 ||
      msg->msg_control == nullptr || room < CMSG_SPACE(sizeof(ucred)))
    return false;
  int passes = 0;
  socklen_t len = sizeof passes;
  if (::getsockopt(fd, SOL_SOCKET, SO_PASSCRED, &passes, &len) != 0 || passes == 0) return false;
  int domain = 0;
  len = sizeof domain;
  return ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX;
}

// A number that names no running process for as long as the program lives: a child
// that ended at once and is never collected. The engine may signal it; nothing comes
// of that.
pid_t stand_in() {
  static std::once_flag made;
  static pid_t pid = -1;
  std::call_once(made, [] {
    pid_t p = ::fork();
    if (p == 0) ::_exit(0);
    pid = p;
  });
  return pid;
}

}  // namespace

extern "C" ssize_t recvmsg(int fd, msghdr* msg, int flags) {
  Recvmsg real = real_recvmsg();
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  const std::size_t room = msg != nullptr ? msg->msg_controllen : 0;
  const ssize_t n = real(fd, msg, flags);
  if (n != 0 || !launch_read(fd, msg, room)) return n;
  const pid_t pid = stand_in();
  if (pid <= 0) return n;
  ucred cred{pid, ::getuid(), ::getgid()};
  std::memset(msg->msg_control, 0, room);
  msg->msg_controllen = CMSG_SPACE(sizeof cred);
  cmsghdr* c = CMSG_FIRSTHDR(msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_CREDENTIALS;
  c->cmsg_len = CMSG_LEN(sizeof cred);
  std::memcpy(CMSG_DATA(c), &cred, sizeof cred);
  static_cast<char*>(msg->msg_iov[0].iov_base)[0] = 0;
  msg->msg_flags = 0;
  return 1;
}
