// Protocol lines and bodies from the server: the parser either reads a
// command or reports a violation (a size that is no number included) in a
// text without control bytes other than the CR and LF of the line-end
// texts, which hold nothing of the peer's, never lets an error of the
// stream leave it,
// and where the bytes are cut never changes what it reports; a reset after
// any stream serves the next connection afresh. The first byte chooses
// numbered or plain lines and the cut; the rest is the stream.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "net2/proto/cmd_parser.h"

namespace {

class cmd_parser_fuzz_owner : public net2::proto::cmd_parser_owner {
 public:
  std::string name() override { return "fuzz"; }
  std::uint32_t& receive_counter() override { return counter_; }
  void on_header(std::uint32_t number, const std::string& word, const net2::proto::body_size_t& size,
                 const net2::proto::param_range_t& params) override {
    events.push_back("H " + std::to_string(number) + " " + word + " " + (size ? std::to_string(*size) : "-") + " " +
                     std::string(params.begin(), params.end()));
  }
  void on_body_piece(std::uint64_t expected, std::uint64_t received) override {
    VX_FUZZ_CHECK(received <= expected);
  }
  void on_all_arrived(std::uint32_t number, const std::string& word, const net2::proto::body_size_t& size,
                      const net2::proto::param_range_t& params, std::vector<char>& body) override {
    // A body is whole when it arrives: exactly the announced size.
    VX_FUZZ_CHECK(body.size() == (size ? *size : 0));
    events.push_back("A " + std::to_string(number) + " " + word + " " + std::string(params.begin(), params.end()) +
                     " " + std::string(body.begin(), body.end()));
  }
  void on_violation(const char* text) override {
    // The line-end texts name the bytes they missed with those bytes; any
    // other text has no control byte, whatever the peer sent.
    static const char* const line_end_texts[] = {"didn`t got \n symbol after \r", "didn`t got \r after command body",
                                                 "didn`t got \n after command body"};
    bool line_end = false;
    for (const char* known : line_end_texts) line_end = line_end || std::strcmp(text, known) == 0;
    if (!line_end)
      for (const char* p = text; *p; ++p) VX_FUZZ_CHECK(static_cast<unsigned char>(*p) >= 0x20 && *p != 0x7F);
    events.push_back(std::string("V ") + text);
  }

  std::vector<std::string> events;
  std::uint32_t counter_ = 0;
};

// Feeds the stream in pieces of at most `piece` bytes until the end or the
// first violation.
std::vector<std::string> cmd_parser_fuzz_feed(bool numbered, const char* data, std::size_t size, std::size_t piece) {
  cmd_parser_fuzz_owner owner;
  net2::proto::cmd_parser parser(owner, numbered, "fuzz");
  for (std::size_t at = 0; at < size; at += piece) {
    const std::size_t n = size - at < piece ? size - at : piece;
    if (!parser.process(data + at, n)) {
      // Stopped by a violation, which it reported.
      VX_FUZZ_CHECK(!owner.events.empty() && owner.events.back().compare(0, 2, "V ") == 0);
      break;
    }
  }
  // The connection ends: whatever the stream left in the parser, the next
  // connection's first command reads as on a fresh parser.
  parser.reset();
  VX_FUZZ_CHECK(parser.header_capacity() <= 4096 && parser.body_capacity() == 0);
  owner.counter_ = 0;
  const std::vector<std::string> before = owner.events;
  const std::string fresh = numbered ? "0 FRESH p\r\n" : "FRESH p\r\n";
  VX_FUZZ_CHECK(parser.process(fresh.data(), fresh.size()));
  const std::string number = numbered ? "0" : "4294967295";
  VX_FUZZ_CHECK(owner.events.size() == before.size() + 2);
  VX_FUZZ_CHECK(owner.events[before.size()] == "H " + number + " FRESH - p");
  VX_FUZZ_CHECK(owner.events[before.size() + 1] == "A " + number + " FRESH p ");
  owner.events.resize(before.size());
  return owner.events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool numbered = (data[0] & 1) != 0;
  const std::size_t piece = 1 + (data[0] >> 1);
  const char* stream = reinterpret_cast<const char*>(data + 1);
  const std::vector<std::string> whole = cmd_parser_fuzz_feed(numbered, stream, size - 1, size);
  VX_FUZZ_CHECK(cmd_parser_fuzz_feed(numbered, stream, size - 1, piece) == whole);
  return 0;
}
