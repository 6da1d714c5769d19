// Settings record of the suite's Windows file monitor, carried as a text of
// blank-separated tokens. Loading reports problems through the record's
// error text instead of raising.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "kern/amtypes.h"
#include "kern/products.h"

class errorinfo_t : public virtual if_root_t {
 public:
  // Empty: no error.
  std::string text;
};

class skitter_nt_settings_t : public virtual errorinfo_t {
 public:
  class email_t : public virtual if_root_t {
   public:
    email_t() { reset(); }
    email_t(const email_t&) = default;
    email_t& operator=(const email_t&) = default;

    void reset();
    // Reads seven tokens from pos and moves pos past them.
    virtual void load(errorinfo_t& error, const szn_tokens_t& tokens, size_t& pos);
    // Appends the seven tokens, blank-separated.
    virtual void store(std::string& out) const;

    std::string text1, text2, text3, text4;
    d_uint32_t number;
    std::string text5, text6;
  };

  skitter_nt_settings_t() { clear(); }
  // Copies only (a defaulted move would move the virtual base twice).
  skitter_nt_settings_t(const skitter_nt_settings_t&) = default;
  skitter_nt_settings_t& operator=(const skitter_nt_settings_t&) = default;

  virtual void clear();
  // Replaces the content by the parsed text; leaves the error text alone
  // when it succeeds, names the first problem otherwise.
  virtual void load(const std::string& text);
  virtual void store(std::string& out) const;

  std::vector<std::string> texts;
  std::vector<email_t> emails;
  d_uint32_t version;
  d_uint32_t value1, value2, value3, value4, value5, value6, value7, value8, value9, value10,
      value11, value12, value13, value14, value15;
};
