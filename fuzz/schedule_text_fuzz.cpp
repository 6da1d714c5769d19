// The server's schedule text: any text either converts or is refused at its
// first bad record with a runtime_error or out_of_range, the number
// conversion's bad_lexical_cast or the %-decoding error; converted items
// are then built into jobs, which never throws.
#include <stdexcept>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/lexical_cast/bad_lexical_cast.hpp>

#include "agent/jobs/schedule_text.h"
#include "fuzz/fuzz_target.h"
#include "kern/exceptions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  scheduler::schedule_items_t items;
  try {
    items = scheduler::parse_schedule_text(text);
  } catch (const std::runtime_error&) {
    return 0;
  } catch (const std::logic_error&) {
    return 0;
  } catch (const boost::bad_lexical_cast&) {
    return 0;
  } catch (const quoted_format_exception_shell_t&) {
    return 0;
  }
  static const scheduler::ptime now = boost::posix_time::time_from_string("2024-04-02 10:00:00");
  scheduler::job_sets_t sets;
  try {
    scheduler::apply_schedule_items(sets, items, now);
  } catch (...) {
    VX_FUZZ_CHECK(!"building the schedule threw");
  }
  return 0;
}
