/* Stand-ins for the TLS libraries that the network start-up opens by name.
 * Every exported function appends one line with its name (and argument) to
 * the file named by VX_TLS_STUB_LOG, so that a test sees the calls of both
 * libraries in order. STUB_SSL builds the ssl half, STUB_INIT_CRYPTO adds
 * the entry point of libraries that initialise themselves. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void record(const char* line) {
  const char* path = getenv("VX_TLS_STUB_LOG");
  if (!path) return;
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char buf[128];
  int n = snprintf(buf, sizeof buf, "%s\n", line);
  if (n > 0 && write(fd, buf, (size_t)n) < 0) { /* a lost line fails the test */ }
  close(fd);
}

__attribute__((unused)) static void record_int(const char* name, long v) {
  char buf[96];
  snprintf(buf, sizeof buf, "%s %ld", name, v);
  record(buf);
}

#define STUB_VOID(name) \
  void name(void) { record(#name); }

#ifdef STUB_SSL
int SSL_library_init(void) {
  record("SSL_library_init");
  return 1;
}
STUB_VOID(SSL_load_error_strings)
#else
STUB_VOID(OPENSSL_add_all_algorithms_noconf)
void RAND_seed(const void* buf, int num) {
  /* The whole block must be readable. */
  volatile unsigned char sum = 0;
  for (int i = 0; i < num; ++i) sum ^= ((const unsigned char*)buf)[i];
  (void)sum;
  record_int("RAND_seed", num);
}
void ERR_remove_state(unsigned long v) { record_int("ERR_remove_state", (long)v); }
STUB_VOID(ENGINE_cleanup)
STUB_VOID(CONF_modules_free)
void CONF_modules_unload(int v) { record_int("CONF_modules_unload", v); }
STUB_VOID(ERR_free_strings)
STUB_VOID(EVP_cleanup)
STUB_VOID(EVP_PBE_cleanup)
STUB_VOID(CRYPTO_cleanup_all_ex_data)
STUB_VOID(BIO_sock_cleanup)
STUB_VOID(ASN1_STRING_TABLE_cleanup)
STUB_VOID(RAND_cleanup)
STUB_VOID(OBJ_cleanup)
void OBJ_NAME_cleanup(int v) { record_int("OBJ_NAME_cleanup", v); }
STUB_VOID(X509_TRUST_cleanup)
STUB_VOID(X509_PURPOSE_cleanup)
STUB_VOID(X509V3_EXT_cleanup)
#ifdef STUB_INIT_CRYPTO
int OPENSSL_init_crypto(unsigned long long opts, const void* settings) {
  (void)opts;
  (void)settings;
  record("OPENSSL_init_crypto");
  return 1;
}
#endif
#endif
