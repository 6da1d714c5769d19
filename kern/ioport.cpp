/*
 * Compares and copies endpoint identities held as texts; only the two addresses take part in
 * comparisons, so identities that differ just in host names are equal.
 */
#include "kern/ioport.h"

namespace base_n {

std::string iopid_static_t::def_host_name;

bool iopid_static_t::operator<(const if_iopid_t& other) const {
  const iopid_static_t& o = dynamic_cast<const iopid_static_t&>(other);
  return r_addr_ < o.r_addr_ && l_addr_ < o.l_addr_;
}

bool iopid_static_t::operator==(const if_iopid_t& other) const {
  const iopid_static_t& o = dynamic_cast<const iopid_static_t&>(other);
  return l_addr_ == o.l_addr_ && r_addr_ == o.r_addr_;
}

if_iopid_t* iopid_static_t::clone() const { return new iopid_static_t(*this); }

}  // namespace base_n
