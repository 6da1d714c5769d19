/*
 * Brings the process-wide network state up once and takes it down at exit. net_startup runs the
 * steps of run_startup under call_once, and the last step registers net_shutdown, which takes
 * libcurl, c-ares, OpenSSL and the socket layer down in reverse order. The two share the started
 * flag and the heap objects behind openssl and banner. OpenSSL is reached only through pointers
 * looked up by name, so each one is tested for null before its call.
 */
#include "kern/net_startup.h"

#include <ares.h>
#include <curl/curl.h>
#include <errno.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "kern/dns_cache.h"
#include "kern/dns_settings.h"
#include "kern/socklayer.h"
#include "kern/conv.h"
#include "platform/host.h"

namespace net_n {

bool dns_debug_from_env(env_lookup_t lookup) {
  return lookup && lookup("VXLCSD_DEBUG_DNS") != nullptr;
}

// With these 3.x names OPENSSL_init_crypto is found, so start skips the explicit initialisation
// and stop the global clean-ups. Both matter only when start is given the names of older
// libraries.
const openssl_libs_t::names_t openssl_libs_t::system_names = {"libcrypto.so.3", "libssl.so.3",
                                                              nullptr};

// The pointers have no initialisers of their own; without this call the null tests would read
// indeterminate values.
openssl_libs_t::openssl_libs_t() { clear_entry_points(); }

// Runs no OpenSSL clean-up. The owner calls stop first, as net_shutdown does.
openssl_libs_t::~openssl_libs_t() {}

namespace {
// Swallows whatever init throws, so a missing libcrypto does not keep libssl from being tried.
void open_quietly(dynamic_library_t& lib, const char* name, const char* dir) {
  try {
    lib.init(name, dir);
  } catch (...) {
    // Running without OpenSSL is normal: nothing is reported.
  }
}
}  // namespace

// One release may lack a name that another exports: SSL_library_init, for instance, is no longer a
// function from 1.1 on. A pointer left null just drops its step.
void openssl_libs_t::start(const names_t& names) {
  open_quietly(crypto_, names.crypto, names.dir);
  open_quietly(ssl_, names.ssl, names.dir);

  add_all_algorithms_noconf_ = crypto_.symbol<void_fn_t>("OPENSSL_add_all_algorithms_noconf");
  ssl_library_init_ = ssl_.symbol<int_fn_t>("SSL_library_init");
  ssl_load_error_strings_ = ssl_.symbol<void_fn_t>("SSL_load_error_strings");
  rand_seed_ = crypto_.symbol<seed_fn_t>("RAND_seed");
  err_remove_state_ = crypto_.symbol<ulong_fn_t>("ERR_remove_state");
  engine_cleanup_ = crypto_.symbol<void_fn_t>("ENGINE_cleanup");
  conf_modules_free_ = crypto_.symbol<void_fn_t>("CONF_modules_free");
  conf_modules_unload_ = crypto_.symbol<int_arg_fn_t>("CONF_modules_unload");
  err_free_strings_ = crypto_.symbol<void_fn_t>("ERR_free_strings");
  evp_cleanup_ = crypto_.symbol<void_fn_t>("EVP_cleanup");
  evp_pbe_cleanup_ = crypto_.symbol<void_fn_t>("EVP_PBE_cleanup");
  crypto_cleanup_all_ex_data_ = crypto_.symbol<void_fn_t>("CRYPTO_cleanup_all_ex_data");
  bio_sock_cleanup_ = crypto_.symbol<void_fn_t>("BIO_sock_cleanup");
  asn1_string_table_cleanup_ = crypto_.symbol<void_fn_t>("ASN1_STRING_TABLE_cleanup");
  rand_cleanup_ = crypto_.symbol<void_fn_t>("RAND_cleanup");
  obj_cleanup_ = crypto_.symbol<void_fn_t>("OBJ_cleanup");
  obj_name_cleanup_ = crypto_.symbol<int_arg_fn_t>("OBJ_NAME_cleanup");
  x509_trust_cleanup_ = crypto_.symbol<void_fn_t>("X509_TRUST_cleanup");
  x509_purpose_cleanup_ = crypto_.symbol<void_fn_t>("X509_PURPOSE_cleanup");
  x509v3_ext_cleanup_ = crypto_.symbol<void_fn_t>("X509V3_EXT_cleanup");
  // Since 1.1 the library initialises itself on first use and cleans up at
  // its own exit; the old global clean-ups would pull state from under
  // other users of the library (libcurl) during exit.
  // Probed only when both libraries are there: nothing else depends on it.
  self_managed_ = ssl_.is_loaded() && crypto_.symbol("OPENSSL_init_crypto") != nullptr;

  // Without libssl nothing is initialised or seeded, even when libcrypto was opened.
  if (!ssl_.is_loaded()) return;
  if (!self_managed_) {
    if (ssl_library_init_) ssl_library_init_();
    if (add_all_algorithms_noconf_) add_all_algorithms_noconf_();
    if (ssl_load_error_strings_) ssl_load_error_strings_();
  }
  // Unlike the calls above, seeding is done for self-managed releases too.
  if (crypto_.is_loaded() && rand_seed_) seed();
}

// Hands RAND_seed two separate buffers. It calls rand_seed_ without a test, so the caller checks
// it first.
void openssl_libs_t::seed() {
  // Host identity, error state and credentials of the process.
  unsigned char first[sizeof(utsname) + 6 * sizeof(std::int32_t)];
  utsname u;
  // Cleared because the whole structure is copied below: the bytes behind each string, or all of
  // them if uname fails, would otherwise be indeterminate.
  std::memset(&u, 0, sizeof u);
  std::int32_t ints[6];
  ints[0] = ::uname(&u);
  // Holds uname's error if it failed, otherwise whatever an earlier call left behind.
  ints[1] = errno;
  ints[2] = static_cast<std::int32_t>(::getuid());
  ints[3] = static_cast<std::int32_t>(::geteuid());
  ints[4] = static_cast<std::int32_t>(::getgid());
  ints[5] = static_cast<std::int32_t>(::getegid());
  std::memcpy(first, &u, sizeof u);
  std::memcpy(first + sizeof u, ints, sizeof ints);
  rand_seed_(first, static_cast<int>(sizeof first));

  // Process, thread, time and where this frame lives.
  unsigned char second[24];
  const std::int32_t pid = static_cast<std::int32_t>(::getpid());
  const std::uint32_t tid = static_cast<std::uint32_t>(current_thread_id());
  const std::int64_t now = static_cast<std::int64_t>(::time(nullptr));
  const std::uint64_t where = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(second));
  // The four fields fill the buffer without gaps: 4 + 4 + 8 + 8 = 24 bytes. A new field needs a
  // larger array and its own offset.
  std::memcpy(second, &pid, 4);
  std::memcpy(second + 4, &tid, 4);
  std::memcpy(second + 8, &now, 8);
  std::memcpy(second + 16, &where, 8);
  rand_seed_(second, static_cast<int>(sizeof second));
}

// The clean-ups must come before the unloading, since the pointers lead into the code of the
// libraries. They run only when both libraries are loaded and the release does not manage itself.
void openssl_libs_t::stop() {
  if (ssl_.is_loaded() && crypto_.is_loaded() && !self_managed_) {
    // Zero means the calling thread. The call is repeated as the last clean-up because the ones in
    // between may create error state again.
    if (err_remove_state_) err_remove_state_(0);
    if (engine_cleanup_) engine_cleanup_();
    if (conf_modules_free_) conf_modules_free_();
    // A nonzero argument unloads all configuration modules, the built-in ones included.
    if (conf_modules_unload_) conf_modules_unload_(1);
    if (err_free_strings_) err_free_strings_();
    if (evp_cleanup_) evp_cleanup_();
    if (evp_pbe_cleanup_) evp_pbe_cleanup_();
    if (crypto_cleanup_all_ex_data_) crypto_cleanup_all_ex_data_();
    if (bio_sock_cleanup_) bio_sock_cleanup_();
    if (asn1_string_table_cleanup_) asn1_string_table_cleanup_();
    if (rand_cleanup_) rand_cleanup_();
    if (obj_cleanup_) obj_cleanup_();
    // A negative type removes the names of all types.
    if (obj_name_cleanup_) obj_name_cleanup_(-1);
    if (x509_trust_cleanup_) x509_trust_cleanup_();
    if (x509_purpose_cleanup_) x509_purpose_cleanup_();
    if (x509v3_ext_cleanup_) x509v3_ext_cleanup_();
    if (err_remove_state_) err_remove_state_(0);
  }
  // libssl depends on libcrypto, so it is released first.
  ssl_.unload();
  crypto_.unload();
  // The old addresses may now point at unmapped code.
  clear_entry_points();
}

// An entry point added to the class has to be added here as well as in start, or it keeps its old
// address after stop.
void openssl_libs_t::clear_entry_points() {
  self_managed_ = false;
  add_all_algorithms_noconf_ = nullptr;
  ssl_library_init_ = nullptr;
  ssl_load_error_strings_ = nullptr;
  rand_seed_ = nullptr;
  err_remove_state_ = nullptr;
  engine_cleanup_ = nullptr;
  conf_modules_free_ = nullptr;
  conf_modules_unload_ = nullptr;
  err_free_strings_ = nullptr;
  evp_cleanup_ = nullptr;
  evp_pbe_cleanup_ = nullptr;
  crypto_cleanup_all_ex_data_ = nullptr;
  bio_sock_cleanup_ = nullptr;
  asn1_string_table_cleanup_ = nullptr;
  rand_cleanup_ = nullptr;
  obj_cleanup_ = nullptr;
  obj_name_cleanup_ = nullptr;
  x509_trust_cleanup_ = nullptr;
  x509_purpose_cleanup_ = nullptr;
  x509v3_ext_cleanup_ = nullptr;
}

namespace {

std::once_flag start_once;
bool started = false;
// Heap objects that are never destroyed: exit order is ours, not the
// order of static destructors.
openssl_libs_t* openssl = nullptr;
std::string* banner = nullptr;

// std::getenv returns a plain char*, so its type does not match env_lookup_t; this wrapper's does.
const char* process_env(const char* name) { return std::getenv(name); }

void run_startup() {
  dns::debug::g_dns_debug = dns_debug_from_env(process_env);
  iolayer_sock_t::impl_t::socket_t::so_init();
  openssl = new openssl_libs_t;
  // Comes before curl_global_init, so that an older OpenSSL is already initialised if libcurl uses
  // it.
  openssl->start(openssl_libs_t::system_names);
  ares_library_init(ARES_LIB_INIT_ALL);
  curl_global_init(CURL_GLOBAL_ALL);
  dns::sh_cache.set(dns::sh_cache_t());
  banner = new std::string("Vexil Network Layer  Build 7.00.0.201209120 (");
  *banner += platform::system_name();
  *banner += "/x64)";
  // Reached only when the steps above did not throw. After a start that broke off, net_shutdown
  // therefore does nothing and leaves the finished steps in place.
  started = true;
  // Exit handlers run last registered first, so net_shutdown goes ahead of those registered before
  // this point.
  std::atexit(net_shutdown);
}

}  // namespace

void net_startup() {
  // The exception is caught inside the callable, so call_once counts a failed start as done and no
  // later call retries it. Concurrent callers wait until the first one has finished.
  std::call_once(start_once, [] {
    try {
      run_startup();
    } catch (...) {
      // Only an allocation can fail here; the program then runs without
      // OpenSSL seeding, as on a host without the libraries.
    }
  });
}

void net_shutdown() {
  if (!started) return;
  // Cleared before the work, so that after an explicit call the run at exit returns at once.
  started = false;
  try {
    delete banner;
    banner = nullptr;
    dns::sh_cache.set(dns::sh_cache_t());
    curl_global_cleanup();
    ares_library_cleanup();
    // Unloaded only after libcurl's clean-up, which may still call into OpenSSL.
    if (openssl) openssl->stop();
    delete openssl;
    openssl = nullptr;
    iolayer_sock_t::impl_t::socket_t::so_destroy();
  } catch (...) {
  }
}

// The pointer is valid only until net_shutdown deletes the string; from then on the answer is ""
// again.
const char* net_banner() { return banner ? banner->c_str() : ""; }

}  // namespace net_n
