// Server and local endpoint specs: any text either parses or is refused
// with the parser's own errors (a bad port number, a local path the system
// refuses). Client specs over IP resolve host and service names, so only
// local ones are fed here: the fuzzer must never send DNS traffic.
#include <boost/lexical_cast.hpp>
#include <boost/system/system_error.hpp>

#include <string>

#include "fuzz/fuzz_target.h"
#include "net2/spec_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    net2::parse_server_spec(text);
  } catch (const net2::spec_parse_error_shell_t&) {
  } catch (const boost::bad_lexical_cast&) {
  } catch (const boost::system::system_error&) {
  }
  if (text.compare(0, 4, "unx/") == 0 || text.compare(0, 4, "udx/") == 0) {
    try {
      VX_FUZZ_CHECK(net2::parse_endpoint_spec(text).size() == 1);
    } catch (const net2::spec_parse_error_shell_t&) {
    } catch (const boost::system::system_error&) {
    }
  }
  return 0;
}
