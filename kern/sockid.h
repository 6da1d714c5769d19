// Socket identifiers: one endpoint pair of the socket layer (protocol, remote
// and local address) with its texts, and the sockets made from it.
//
// Text forms: "tcp/host:port", "tcp/[v6]:port", "udp/remote-local",
// "unx/path", "udx/path"; a text without '/' is TCP.
//
//   iopid_sock_t id("tcp/127.0.0.1:2193", 18, nullptr, false);
//   bool connected;
//   SOCKET fd = id.create_client_socket(true, connected);
#pragma once

#include <string>

#include "kern/ioport.h"
#include "kern/net_utils.h"

// Codes thrown instead of exceptions by a quiet parse.
enum network_address_parse_errors_t {
  nape_unknown_protocol = 1,
  nape_port_not_number = 3,
  nape_port_too_big = 4,
  nape_ip4_lookup = 5,
  nape_ip6_lookup = 6,
  nape_unix_path_too_long = 7
};

class iopid_sock_t : public base_n::iopid_static_t {
 public:
  // Longest unix socket path accepted (without the terminating NUL).
  static constexpr std::size_t max_unix_path = 104;

  // Parses the first len bytes of text over the entry of the same protocol
  // in defaults (space-separated texts, or null). Quiet: errors are thrown as
  // network_address_parse_errors_t; else as network_exception.
  iopid_sock_t(const char* text, std::size_t len, const char* defaults, bool quiet);
  // Zero-filled address areas of area bytes each (accepted connections,
  // datagrams).
  iopid_sock_t(bool stream, d_uint32_t area, int chunk);
  iopid_sock_t(const iopid_sock_t& other);
  // Copies the addresses; the cached texts are left as they are.
  iopid_sock_t& operator=(const iopid_sock_t& other);
  ~iopid_sock_t() override;

  bool operator<(const base_n::if_iopid_t& other) const override;
  bool operator==(const base_n::if_iopid_t& other) const override;
  base_n::if_iopid_t* clone() const override;
  void l_addr(std::string& out) const override;
  void l_host(std::string& out, bool full) const override;
  void r_addr(std::string& out) const override;
  void r_host(std::string& out, bool full) const override;

  // "udp/" + the IPv4 remote address with every bit below the first bits
  // set + ":port"; empty for other families.
  std::string broadcast(d_uint32_t bits) const;

  // A new socket of the remote family (raises network_exception).
  SOCKET create_client_socket_fd() const;
  // A connected (or, non-blocking, connecting) client socket; fills local.
  SOCKET create_client_socket(bool nonblocking, bool& connected);
  // A bound server socket: listening (stream) or joined (multicast).
  SOCKET create_server_socket() const;

  // Address family of the remote / local area.
  int remote_family() const;
  int local_family() const;

  // Append the text of the socket's local or peer address; the result is
  // the address family, or -1 (out untouched) when the system call fails.
  static int get_my_name(SOCKET fd, std::string& out);
  static int get_peer_name(SOCKET fd, std::string& out);
  // Appends the text of a raw socket address of len bytes and returns its
  // family: "a.b.c.d:port", "[v6%scope]:port", a unix path, ":unn:" for an
  // unnamed unix socket, ":lnx:" for an abstract one, "family/#N" otherwise.
  static int decode_name(char* sa, int len, std::string& out);

  char* remote;
  char* local;
  d_uint32_t addr_len;
  unsigned char stream;
  int chunk;
  d_uint32_t local_len;
  d_uint32_t remote_len;

 private:
  void parse(const char* text, std::size_t len, const char* defaults, bool quiet);
  void print(const char* area, d_uint32_t len, std::string& cache, std::string& out) const;
  void print_host(const char* area, d_uint32_t len, bool full, std::string& cache,
                  std::string& out) const;
  const char* prefix(int family) const;

  // The texts, filled on first use and kept (a filled text is never empty).
  mutable std::string c_l_addr_, c_r_addr_, c_l_host_, c_r_host_, c_l_full_, c_r_full_;
};
