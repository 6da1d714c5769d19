// Interfaces that the socket layer is written against: endpoint identities,
// ports, the application sinks that receive a port's traffic and the hubs
// that own stream servers; and an identity made of six stored texts.
#pragma once

#include <string>

#include "kern/amtypes.h"
#include "kern/reqqueue.h"

namespace base_n {

class if_ioapp_t;

// Identity of an endpoint pair.
class if_iopid_t : public virtual if_root_t {
 public:
  ~if_iopid_t() override {}
  virtual bool operator<(const if_iopid_t& other) const = 0;
  virtual bool operator==(const if_iopid_t& other) const = 0;
  virtual if_iopid_t* clone() const = 0;
  // Each appends its text to out.
  virtual void l_addr(std::string& out) const = 0;
  virtual void l_host(std::string& out, bool full) const = 0;
  virtual void r_addr(std::string& out) const = 0;
  virtual void r_host(std::string& out, bool full) const = 0;
};

// An identity kept as texts. Its operator< is not a strict weak ordering
// (two identities can each fail to be less than the other without being
// equal): never use it as a container comparator.
class iopid_static_t : public if_iopid_t {
 public:
  iopid_static_t() {}
  iopid_static_t(const std::string& local_addr, const std::string& remote_addr,
                 const std::string& local_host, const std::string& remote_host,
                 const std::string& local_host_full, const std::string& remote_host_full)
      : l_addr_(local_addr),
        r_addr_(remote_addr),
        l_host_(local_host),
        r_host_(remote_host),
        l_host_full_(local_host_full),
        r_host_full_(remote_host_full) {}

  // Both raise std::bad_cast for an identity of another class.
  bool operator<(const if_iopid_t& other) const override;
  bool operator==(const if_iopid_t& other) const override;
  if_iopid_t* clone() const override;
  void l_addr(std::string& out) const override { out += l_addr_; }
  void l_host(std::string& out, bool full) const override { out += full ? l_host_full_ : l_host_; }
  void r_addr(std::string& out) const override { out += r_addr_; }
  void r_host(std::string& out, bool full) const override { out += full ? r_host_full_ : r_host_; }

  static std::string def_host_name;

 protected:
  std::string l_addr_;
  std::string r_addr_;
  std::string l_host_;
  std::string r_host_;
  std::string l_host_full_;
  std::string r_host_full_;
};

// One open port of a socket layer.
class if_ioport_t : public virtual if_root_t {
 public:
  ~if_ioport_t() override {}
  virtual void destroy() = 0;
  virtual if_iopid_t* id(int) = 0;
  // Requests read from the port carry tag.
  virtual void bind(if_ioapp_t* app, int tag) = 0;
  // true when the messages were accepted for sending.
  virtual bool send(msg_queue_t q) = 0;
  virtual int get_socket() = 0;
  virtual std::size_t get_chunk() = 0;
  virtual bool is_alive() = 0;
  virtual void do_crypt(bool on, d_uint32_t* sync, const std::string& key, bool exchange) = 0;
  virtual bool do_crypt() const = 0;
  virtual void do_compress(bool on, std::size_t chunk) = 0;
  virtual bool do_compress() const = 0;
  virtual void activate() = 0;
  virtual bool send_activate(msg_queue_t q) = 0;
};

// Receiver of a port's events. The notifications do nothing by default.
class if_ioapp_t : public virtual if_root_t {
 public:
  ~if_ioapp_t() override {}
  // Bytes read from the socket, before decryption and expansion.
  virtual void on_raw_read(std::size_t n) {}
  // Bytes produced for the wire by one compression and encryption pass.
  virtual void on_raw_written(std::size_t n) {}
  // Plain bytes about to be delivered.
  virtual void on_plain_read(std::size_t n) {}
  // Plain bytes consumed by one such pass.
  virtual void on_plain_written(std::size_t n) {}
  virtual void receive(msg_queue_t& q) = 0;
};

// Owner of a stream server: receives each accepted connection's port.
class if_iohub_t : public virtual if_root_t {
 public:
  ~if_iohub_t() override {}
  virtual void accept(if_ioport_t* port) = 0;
};

}  // namespace base_n
