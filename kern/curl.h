// Owner of one libcurl easy handle and its request header list. Every
// libcurl failure becomes an http_exception with a fixed text.
//
// No exception crosses libcurl's C frames: a callback that fails stores the
// error, answers 0 (libcurl then aborts the transfer) and perform() raises
// the stored error unchanged once libcurl has returned.
#pragma once

#include <curl/curl.h>

#include <exception>
#include <string>

#include <boost/function.hpp>

#include "kern/amtypes.h"

// The 64-bit forms (curl_off_t) go through the long overloads.
static_assert(sizeof(curl_off_t) == sizeof(long), "curl_off_t is long here");

namespace net_n {

class curl_t {
 public:
  typedef boost::function<std::size_t(const char*, std::size_t)> data_fn_t;
  typedef boost::function<int(curl_infotype, const char*, std::size_t)> debug_fn_t;
  // Asked from libcurl's progress callback, about once a second even while
  // nothing moves: true aborts the transfer.
  typedef boost::function<bool()> abort_fn_t;

  curl_t();
  ~curl_t();
  curl_t(const curl_t&) = delete;
  curl_t& operator=(const curl_t&) = delete;

  // Every option back to libcurl's default; the header list is freed.
  void reset();
  void add_header(const std::string& line);

  void set_opt(CURLoption option, long value);
  void set_opt(CURLoption option, const void* value);
  void set_opt(CURLoption option, const char* value);
  void set_opt(CURLoption option, curl_write_callback value);
  void set_opt(CURLoption option, curl_debug_callback value);
  void set_opt(CURLoption option, curl_xferinfo_callback value);
  void set_opt(CURLoption option, int value) { set_opt(option, static_cast<long>(value)); }
  // The same call, answering whether it worked instead of raising.
  bool set_opt_opt(CURLoption option, const char* value);

  void get_info(CURLINFO info, long* out);
  // The announced body length; -1 when none was announced.
  d_int64_t content_length();
  // The last response code; -1 when there is none.
  int response_code();

  // Runs the request; 0 and CURLE_PARTIAL_FILE return normally.
  void perform(const std::string& url, data_fn_t header, data_fn_t body, debug_fn_t debug,
               abort_fn_t abort = abort_fn_t());

  // Raises "[HTTP] " + text, and with a code other than -1 " because of " +
  // libcurl's text + " (error #" code ")".
  [[noreturn]] static void raise_error(const std::string& text, int code);

  static std::size_t header_callback(char* ptr, std::size_t size, std::size_t count, void* user);
  static std::size_t message_callback(char* ptr, std::size_t size, std::size_t count, void* user);
  static int debug_callback(CURL* handle, curl_infotype type, char* text, std::size_t size,
                            void* user);
  static int progress_callback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  CURL* handle() const { return handle_; }

 private:
  [[noreturn]] void option_error(CURLoption option, d_uint64_t bits);

  CURL* handle_;
  curl_slist* headers_;
  data_fn_t header_fn_;
  data_fn_t body_fn_;
  debug_fn_t debug_fn_;
  abort_fn_t abort_fn_;
  // The first error a callback caught during perform().
  std::exception_ptr pending_;
};

}  // namespace net_n
