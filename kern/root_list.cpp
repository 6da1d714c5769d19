#include "kern/root_list.h"

removing_root_list_t::~removing_root_list_t() { reset(); }

void removing_root_list_t::reset() {
  // pop before deleting, so a member whose destructor throws cannot be
  // deleted twice
  while (!empty()) {
    if_root_t* p = back();
    pop_back();
    delete p;
  }
}
