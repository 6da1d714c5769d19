// Component configuration files: any content either parses or is refused
// with the parser's own runtime_error ("Parse error at line ..."); nothing
// else may escape. The parser reads a file, so each input is written to one
// file in a private temporary directory made once per process.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "agent/core/comp_config.h"
#include "fuzz/fuzz_target.h"

namespace {

struct comp_config_fuzz_file_t {
  std::string dir;
  std::string path;
  comp_config_fuzz_file_t() {
    char tmpl[] = "/tmp/vx-comp-config-fuzz.XXXXXX";
    VX_FUZZ_CHECK(::mkdtemp(tmpl) != nullptr);
    dir = tmpl;
    path = dir + "/component.conf";
  }
  ~comp_config_fuzz_file_t() {
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
  }
};

bool comp_config_fuzz_is_parse_error(const std::runtime_error& e) {
  return std::string(e.what()).rfind("Parse error at line ", 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static comp_config_fuzz_file_t file;
  std::FILE* f = std::fopen(file.path.c_str(), "wbe");
  VX_FUZZ_CHECK(f != nullptr);
  VX_FUZZ_CHECK(size == 0 || std::fwrite(data, 1, size, f) == size);
  VX_FUZZ_CHECK(std::fclose(f) == 0);

  regex_map_t rules;
  rules.set("a.*", "Rules");
  rules.set("Slash", "/Target");
  rules.set("Root", "/");
  for (bool mime : {false, true}) {
    app_config_map_t out;
    try {
      comp_config::parse(file.path, rules, mime, out);
    } catch (const std::runtime_error& e) {
      VX_FUZZ_CHECK(comp_config_fuzz_is_parse_error(e));
    }
  }
  return 0;
}
