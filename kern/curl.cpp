/*
 * Runs HTTP requests on one reusable libcurl handle and turns libcurl's error codes into
 * exceptions. Options and headers are set first, then perform() stores the caller's functions in
 * the object and hands libcurl static callbacks that get the object back through their user
 * pointer. The callbacks and perform() share pending_: an exception caught inside a callback waits
 * there until libcurl has returned. Response details such as the status code are read from the
 * same handle after perform().
 */
#include "kern/curl.h"

#include <cinttypes>
#include <cstdio>

#include "kern/exceptions.h"

namespace net_n {

curl_t::curl_t() : handle_(curl_easy_init()), headers_(nullptr) {
  if (!handle_) raise_error("Failed to create http client", -1);
}

curl_t::~curl_t() {
  // libcurl keeps only a pointer to the header list and never frees it, so the list is released
  // here.
  if (headers_) curl_slist_free_all(headers_);
  curl_easy_cleanup(handle_);
}

void curl_t::reset() {
  // Resetting first makes the handle forget its pointer to the list before that memory is freed.
  curl_easy_reset(handle_);
  if (headers_) curl_slist_free_all(headers_);
  headers_ = nullptr;
}

void curl_t::add_header(const std::string& line) {
  curl_slist* l = curl_slist_append(headers_, line.c_str());
  // A failed append leaves the old list intact, so headers_ is replaced only after this test and
  // nothing leaks.
  if (!l) throw std::bad_alloc();
  headers_ = l;
}

void curl_t::option_error(CURLoption option, d_uint64_t bits) {
  char text[96];
  // The value is shown as 16 hex digits whatever its type: a long of 1 gives '0000000000000001',
  // and -1 gives sixteen f's.
  std::snprintf(text, sizeof text, "Failed to set http client option #%d to '%016" PRIx64 "'",
                static_cast<int>(option), bits);
  raise_error(text, -1);
}

void curl_t::set_opt(CURLoption option, long value) {
  // curl_easy_setopt is variadic and converts nothing, so the overloads exist to pass exactly the
  // type libcurl will read.
  if (curl_easy_setopt(handle_, option, value) != CURLE_OK)
    option_error(option, static_cast<d_uint64_t>(value));
}

void curl_t::set_opt(CURLoption option, const void* value) {
  if (curl_easy_setopt(handle_, option, value) != CURLE_OK)
    option_error(option, reinterpret_cast<std::uintptr_t>(value));
}

// A text's address is printed, never the text: it may hold credentials.
void curl_t::set_opt(CURLoption option, const char* value) {
  if (curl_easy_setopt(handle_, option, value) != CURLE_OK)
    option_error(option, reinterpret_cast<std::uintptr_t>(value));
}

void curl_t::set_opt(CURLoption option, curl_write_callback value) {
  if (curl_easy_setopt(handle_, option, value) != CURLE_OK)
    option_error(option, reinterpret_cast<std::uintptr_t>(value));
}

void curl_t::set_opt(CURLoption option, curl_debug_callback value) {
  if (curl_easy_setopt(handle_, option, value) != CURLE_OK)
    option_error(option, reinterpret_cast<std::uintptr_t>(value));
}

void curl_t::set_opt(CURLoption option, curl_xferinfo_callback value) {
  if (curl_easy_setopt(handle_, option, value) != CURLE_OK)
    option_error(option, reinterpret_cast<std::uintptr_t>(value));
}

bool curl_t::set_opt_opt(CURLoption option, const char* value) {
  return curl_easy_setopt(handle_, option, value) == CURLE_OK;
}

void curl_t::get_info(CURLINFO info, long* out) {
  if (curl_easy_getinfo(handle_, info, out) != CURLE_OK)
    raise_error("Failed to get http client info #" + std::to_string(static_cast<int>(info)), -1);
}

d_int64_t curl_t::content_length() {
  long length = -1;
  // This info item is written as a curl_off_t; the size assertion in the header is what makes a
  // long a fitting target. libcurl itself reports -1 for an unknown length, while an announced
  // empty body gives 0.
  get_info(CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  return length < 0 ? -1 : static_cast<d_int64_t>(length);
}

int curl_t::response_code() {
  long code = -1;
  get_info(CURLINFO_RESPONSE_CODE, &code);
  return static_cast<int>(code);
}

void curl_t::perform(const std::string& url, data_fn_t header, data_fn_t body, debug_fn_t debug,
                     abort_fn_t abort) {
  header_fn_ = header;
  body_fn_ = body;
  debug_fn_ = debug;
  abort_fn_ = abort;
  pending_ = nullptr;
  if (header_fn_) {
    set_opt(CURLOPT_HEADERFUNCTION, static_cast<curl_write_callback>(&curl_t::header_callback));
    set_opt(CURLOPT_HEADERDATA, static_cast<const void*>(this));
  } else {
    // The cast picks the overload; a bare nullptr would fit several pointer overloads and not
    // compile.
    set_opt(CURLOPT_HEADERFUNCTION, static_cast<curl_write_callback>(nullptr));
  }
  if (body_fn_) {
    set_opt(CURLOPT_WRITEFUNCTION, static_cast<curl_write_callback>(&curl_t::message_callback));
    set_opt(CURLOPT_WRITEDATA, static_cast<const void*>(this));
  } else {
    set_opt(CURLOPT_WRITEFUNCTION, static_cast<curl_write_callback>(nullptr));
  }
  if (debug_fn_) {
    set_opt(CURLOPT_DEBUGFUNCTION, static_cast<curl_debug_callback>(&curl_t::debug_callback));
    set_opt(CURLOPT_DEBUGDATA, static_cast<const void*>(this));
    set_opt(CURLOPT_VERBOSE, 1L);
  } else {
    // The handle keeps its options between transfers, so tracing left on by an earlier perform()
    // has to be switched off explicitly.
    set_opt(CURLOPT_DEBUGFUNCTION, static_cast<curl_debug_callback>(nullptr));
    set_opt(CURLOPT_VERBOSE, 0L);
  }
  // Without it, a peer that stalls holds the caller until the low-speed
  // limit ends the transfer, whatever the caller's own test says.
  if (abort_fn_) {
    set_opt(CURLOPT_XFERINFOFUNCTION, static_cast<curl_xferinfo_callback>(&curl_t::progress_callback));
    set_opt(CURLOPT_XFERINFODATA, static_cast<const void*>(this));
    // libcurl calls the progress function only while CURLOPT_NOPROGRESS is 0.
    set_opt(CURLOPT_NOPROGRESS, 0L);
  } else {
    set_opt(CURLOPT_XFERINFOFUNCTION, static_cast<curl_xferinfo_callback>(nullptr));
    set_opt(CURLOPT_NOPROGRESS, 1L);
  }
  set_opt(CURLOPT_URL, url.c_str());
  // The URL text is copied by libcurl but the list is not, so headers_ must stay alive until the
  // transfer ends.
  if (headers_) set_opt(CURLOPT_HTTPHEADER, static_cast<const void*>(headers_));

  const CURLcode rc = curl_easy_perform(handle_);
  // Tested before rc, because a callback that stopped the transfer also makes rc an error, and
  // that generic code would hide the real cause. pending_ is emptied so that the object does not
  // keep the exception alive.
  if (pending_) {
    std::exception_ptr e = pending_;
    pending_ = nullptr;
    std::rethrow_exception(e);
  }
  // A body shorter than announced is no error here; a caller that needs all of it must compare
  // content_length() with the bytes it received.
  if (rc != CURLE_OK && rc != CURLE_PARTIAL_FILE)
    raise_error("Failed to perform http client operation", static_cast<int>(rc));
}

void curl_t::raise_error(const std::string& text, int code) {
  std::string message = "[HTTP] " + text;
  // With code 28, for example, the message ends in " because of Timeout was reached (error #28)".
  if (code != -1) {
    message += " because of ";
    message += curl_easy_strerror(static_cast<CURLcode>(code));
    message += " (error #" + std::to_string(code) + ")";
  }
  http_exception_shell_t e(message);
  e.make_reason("http", __LINE__, nullptr);
  throw e;
}

std::size_t curl_t::header_callback(char* ptr, std::size_t size, std::size_t count, void* user) {
  curl_t* self = static_cast<curl_t*>(user);
  const std::size_t n = size * count;
  if (!self || !self->header_fn_) return n;
  // An error may already be stored by debug_callback, which cannot stop the transfer itself;
  // refusing the next data does it instead.
  if (self->pending_) return 0;
  try {
    return self->header_fn_(ptr, n);
  } catch (...) {
    self->pending_ = std::current_exception();
    return 0;
  }
}

std::size_t curl_t::message_callback(char* ptr, std::size_t size, std::size_t count, void* user) {
  curl_t* self = static_cast<curl_t*>(user);
  const std::size_t n = size * count;
  if (!self || !self->body_fn_) return n;
  if (self->pending_) return 0;
  try {
    // The function must answer n to continue: for a block of 512 bytes, an answer of 100 makes
    // libcurl end the transfer with a write error. The data is not null-terminated.
    return self->body_fn_(ptr, n);
  } catch (...) {
    self->pending_ = std::current_exception();
    return 0;
  }
}

int curl_t::progress_callback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  curl_t* self = static_cast<curl_t*>(user);
  if (!self || !self->abort_fn_) return 0;
  // Here a nonzero answer aborts, the opposite of the data callbacks, where 0 does.
  if (self->pending_) return 1;
  try {
    return self->abort_fn_() ? 1 : 0;
  } catch (...) {
    self->pending_ = std::current_exception();
    return 1;
  }
}

int curl_t::debug_callback(CURL*, curl_infotype type, char* text, std::size_t size, void* user) {
  curl_t* self = static_cast<curl_t*>(user);
  // Once an error is stored, further trace output is dropped, so the first error is not
  // overwritten.
  if (!self || !self->debug_fn_ || self->pending_) return 0;
  try {
    return self->debug_fn_(type, text, size);
  } catch (...) {
    // The debug callback cannot abort a transfer; the error is raised as
    // soon as libcurl returns.
    self->pending_ = std::current_exception();
    return 0;
  }
}

}  // namespace net_n
