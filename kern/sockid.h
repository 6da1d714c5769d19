// Socket identifiers: the texts of socket addresses. Only the static name
// helpers exist so far; they name the descriptors in the resolver's debug
// lines.
#pragma once

#include <string>

#include "kern/net_utils.h"

class iopid_sock_t {
 public:
  // Append the text of the socket's local or peer address; the result is
  // the address family, or -1 (out untouched) when the system call fails.
  static int get_my_name(SOCKET fd, std::string& out);
  static int get_peer_name(SOCKET fd, std::string& out);
  // Appends the text of a raw socket address of len bytes and returns its
  // family: "a.b.c.d:port", "[v6%scope]:port", a unix path, ":unn:" for an
  // unnamed unix socket, ":lnx:" for an abstract one, "family/#N" otherwise.
  static int decode_name(char* sa, int len, std::string& out);
};
