// A list of base objects that it owns and deletes.
#pragma once

#include <deque>

#include "kern/amtypes.h"

class removing_root_list_t : public std::deque<if_root_t*>,
                             public if_root_t,
                             private noncopyable_t {
 public:
  removing_root_list_t() {}
  ~removing_root_list_t() override;
  // Deletes every member, newest first (null members are skipped), and
  // leaves the list empty and reusable.
  void reset();
};
