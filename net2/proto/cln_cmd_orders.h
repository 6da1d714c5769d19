// What the server's orders carry to the client's signals: the file records
// of an update announcement and the kinds of forced update, and the reader
// of an announcement's body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace net2 {
namespace proto {
namespace a2s {

// One update file of a product revision.
struct file_state_t {
  // Last path component.
  std::string name;
  std::uint64_t size = 0;
  // MD5, 32 lower-case hexadecimal characters when the server is right; the
  // updater checks it.
  std::string digest;
};

// Which products a forced update resets.
enum update_mode_ : int {
  update_none = 0,
  update_failed_products = 1,
  update_all_products = 2,
  update_virus_bases = 3,
};

// The body of an update announcement: the offered revision, the number the
// updater hands back when it asks for the files, and the files.
struct snf_update_body_t {
  unsigned long revision = 0;
  int number = 0;
  std::vector<file_state_t> files;
};

// A larger list is refused: a 64 MiB body of empty tokens would otherwise
// become gigabytes of records.
constexpr std::size_t max_snf_update_files = 65536;

// Reads the body: tokens ended by single spaces or line feeds (one line feed
// at the very end is dropped first), the revision, the number, then size,
// digest and name per file; a token wanted after the last one is empty.
// A token that is no number raises boost::bad_lexical_cast; more than
// max_snf_update_files records raise text_protocol_error_shell_t.
snf_update_body_t parse_snf_update_body(const std::vector<char>& body);

}  // namespace a2s
}  // namespace proto
}  // namespace net2
