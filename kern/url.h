// Splitting of HTTP URL texts into server, resource and query, and the
// percent-encoding of form values.
#pragma once

#include <string>

#include "kern/lstr.h"

namespace net_n {

// The slices point into the object's own text: a copy splits again.
class url_t {
 public:
  explicit url_t(lstr_t text);
  // server, then "/" unless the resource is empty or starts with one, then
  // the resource.
  url_t(lstr_t server, lstr_t resource);
  url_t(const url_t& other) : text_(other.text_) { parse_url(); }
  url_t& operator=(const url_t& other);

  lstr_t url() const { return lstr_t(text_); }
  // Host with an optional ":port".
  lstr_t server() const { return server_; }
  // The path from its "/", without the query; empty without a path.
  lstr_t resource() const { return resource_; }
  // The query from its "?"; empty without one.
  lstr_t resource_args() const { return query_; }

 private:
  void parse_url();

  std::string text_;
  lstr_t server_;
  lstr_t resource_;
  lstr_t query_;
};

// Appends text percent-encoded: printable ASCII stays, except the bytes that
// carry meaning in a form body ("%", "&", "=", "+"), which are encoded with
// the blank, control bytes and bytes above 126 as "%XX". "," stays: it
// separates the items of a list value.
void url_encode(std::string& out, lstr_t text);

}  // namespace net_n
