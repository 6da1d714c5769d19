// Update announcement bodies: either read or refused with a number error or
// the protocol error of an overlong list; a read body, written out again
// with single spaces, reads back to the same records.
#include <boost/lexical_cast.hpp>

#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "kern/exceptions.h"
#include "net2/proto/cln_cmd_orders.h"

namespace {

bool same(const net2::proto::a2s::snf_update_body_t& a, const net2::proto::a2s::snf_update_body_t& b) {
  if (a.revision != b.revision || a.number != b.number || a.files.size() != b.files.size()) return false;
  for (std::size_t i = 0; i < a.files.size(); ++i)
    if (a.files[i].size != b.files[i].size || a.files[i].digest != b.files[i].digest ||
        a.files[i].name != b.files[i].name)
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace net2::proto::a2s;
  const std::vector<char> body(data, data + size);
  snf_update_body_t read;
  try {
    read = parse_snf_update_body(body);
  } catch (const boost::bad_lexical_cast&) {
    return 0;
  } catch (const net2::proto::text_protocol_error_shell_t&) {
    VX_FUZZ_CHECK(size > 3 * max_snf_update_files);
    return 0;
  }
  VX_FUZZ_CHECK(read.files.size() <= max_snf_update_files);
  std::string text = std::to_string(read.revision) + " " + std::to_string(read.number);
  for (const file_state_t& f : read.files) {
    VX_FUZZ_CHECK(f.digest.find_first_of(" \n") == std::string::npos);
    VX_FUZZ_CHECK(f.name.find_first_of(" \n") == std::string::npos);
    text += " " + std::to_string(f.size) + " " + f.digest + " " + f.name;
  }
  const snf_update_body_t again = parse_snf_update_body(std::vector<char>(text.begin(), text.end()));
  VX_FUZZ_CHECK(same(read, again));
  return 0;
}
