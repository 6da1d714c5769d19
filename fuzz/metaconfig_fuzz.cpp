// Metaconfig files: any text is either parsed into components or refused
// with the parser's std::runtime_error; every component reported has a name.
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/core/metaconfig.h"
#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<amc_parser_t> parser = create_amc_parser(
      [](const std::string&, d_uint32_t, const std::vector<std::string>&, const std::string& component,
         const std::vector<std::string>&) { VX_FUZZ_CHECK(!component.empty()); },
      [](const std::string&) {});
  try {
    parser->parse(text);
  } catch (const std::runtime_error&) {
  }
  parser->reset();
  return 0;
}
