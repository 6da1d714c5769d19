// Start-up and exit of the network layer: the DNS debug switch, the
// OpenSSL libraries (opened by name when present, never linked), c-ares and
// libcurl global state, the DNS cache holder and the module banner.
//
// net_startup() runs once per process, after kern_n::base_startup(); it
// registers net_shutdown() to run at exit, before the base shutdown.
#pragma once

#include "kern/dynlib.h"
#include "kern/lstr.h"

namespace net_n {

// Literal slices used by the HTTP code.
constexpr lstr_t lstr_CRLF(2, "\r\n");
constexpr lstr_t lstr_HTTP(5, "HTTP/");
constexpr lstr_t lstr_Identity(8, "IDENTITY");
constexpr lstr_t lstr_LWS(4, " \t\n\r");
constexpr lstr_t lstr_Proto(7, "http://");
constexpr lstr_t lstr_TrEnc(17, "Transfer-Encoding");
constexpr lstr_t lstr_form_urlencoded(33, "application/x-www-form-urlencoded");

typedef const char* (*env_lookup_t)(const char* name);

// true when the variable exists at all, also with an empty value.
bool dns_debug_from_env(env_lookup_t lookup);

// libcrypto and libssl opened at run time. Missing libraries or entry
// points are skipped silently; nothing leaves either step.
class openssl_libs_t {
 public:
  // Library names as the loader takes them, and an optional directory.
  struct names_t {
    const char* crypto;
    const char* ssl;
    const char* dir;
  };
  static const names_t system_names;

  openssl_libs_t();
  ~openssl_libs_t();
  openssl_libs_t(const openssl_libs_t&) = delete;
  openssl_libs_t& operator=(const openssl_libs_t&) = delete;

  // Opens both libraries, resolves the entry points, initialises and seeds.
  void start(const names_t& names);
  // Library clean-up (where the library wants it), then unloads both.
  void stop();

  bool crypto_loaded() const { return crypto_.is_loaded(); }
  bool ssl_loaded() const { return ssl_.is_loaded(); }
  // The library initialises and cleans itself up (1.1 and later).
  bool self_managed() const { return self_managed_; }

 private:
  typedef void (*void_fn_t)();
  typedef int (*int_fn_t)();
  typedef void (*seed_fn_t)(const void*, int);
  typedef void (*ulong_fn_t)(unsigned long);
  typedef void (*int_arg_fn_t)(int);

  void seed();
  void clear_entry_points();

  dynamic_library_t crypto_;
  dynamic_library_t ssl_;
  bool self_managed_;

  void_fn_t add_all_algorithms_noconf_;
  int_fn_t ssl_library_init_;
  void_fn_t ssl_load_error_strings_;
  seed_fn_t rand_seed_;
  ulong_fn_t err_remove_state_;
  void_fn_t engine_cleanup_;
  void_fn_t conf_modules_free_;
  int_arg_fn_t conf_modules_unload_;
  void_fn_t err_free_strings_;
  void_fn_t evp_cleanup_;
  void_fn_t evp_pbe_cleanup_;
  void_fn_t crypto_cleanup_all_ex_data_;
  void_fn_t bio_sock_cleanup_;
  void_fn_t asn1_string_table_cleanup_;
  void_fn_t rand_cleanup_;
  void_fn_t obj_cleanup_;
  int_arg_fn_t obj_name_cleanup_;
  void_fn_t x509_trust_cleanup_;
  void_fn_t x509_purpose_cleanup_;
  void_fn_t x509v3_ext_cleanup_;
};

// Once per process; later calls return at once.
void net_startup();
// Registered with atexit by net_startup; runs its work only once.
void net_shutdown();
// "Vexil Network Layer  Build ... (<system>/x64)"; empty before start-up.
const char* net_banner();

}  // namespace net_n
