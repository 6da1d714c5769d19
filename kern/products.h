// The suite's fixed vocabulary: repository ids, the support module's build
// record and banner, product display names, detection and action texts,
// component and scan-result predicates, settings-token splitting and the
// memory reader over a byte buffer.
#pragma once

#include <deque>
#include <string>

#include "kern/amtypes.h"
#include "kern/fileops.h"
#include "kern/lstr.h"

extern const std::string id_vxlbases;
extern const std::string id_vxlwince;
extern const std::string id_vxlandroid;
extern const std::string id_vxlnews;

struct shell_build_t {
  d_uint32_t major;
  d_uint32_t minor;
  const char* text;
  d_uint32_t year;
  d_uint32_t month;
  d_uint32_t day;
  d_uint32_t build;
};
extern shell_build_t ctShellBuild;

const char* support_module_banner();

const char* find_product_name(int product_id);
const char* product_display_name(int product_id);

const char* infection_type_name(d_uint32_t flags);
const char* infection_text(int source, int flags);
bool is_infection(int source, d_uint32_t flags);

bool is_wide_mask_component(int component_id);
bool is_empty_set_component(int component_id);
bool is_second_set_component(int component_id);
bool is_scan_error(int flags, int component_id);
bool is_infected_flags(d_uint32_t flags);
const char* action_name(int flags, int mode);

// Slices into the split text, which must outlive them.
typedef std::deque<lstr_t> szn_tokens_t;
// Splits at every separator; adjacent separators give empty slices.
void szn_split(szn_tokens_t& tokens, const std::string& text, char separator);

// Sink of whole-file reads that appends to a caller-owned byte buffer.
class mbuf_memreader_t : public if_memreader_t {
 public:
  explicit mbuf_memreader_t(mbuf_t& buf) : buf_(buf) {}
  char* extend(size_t n) const override;

 private:
  mbuf_t& buf_;
};
