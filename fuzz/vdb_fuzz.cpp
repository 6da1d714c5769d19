// Virus-base headers: any bytes either parse or are refused with false,
// nothing raises; a parsed record has the file's name and a 32-digit
// lower-case MD5, its text form is one line, and reading the same bytes
// from a file gives the same record as parsing them in memory.
#include <string>

#include "fuzz/fuzz_target.h"
#include "kern/vdb.h"

namespace {

bool vdb_fuzz_same(const virus_base_info_t& a, const virus_base_info_t& b) {
  return a.name == b.name && a.md5 == b.md5 && a.version == b.version && a.timestamp == b.timestamp &&
         a.records == b.records && a.subtype == b.subtype && a.type == b.type && a.extra == b.extra &&
         a.date == b.date && a.seconds == b.seconds && a.type_flag == b.type_flag;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vx_fuzz_scratch_t scratch("vdb");
  static const std::string path = scratch.path("Base.VDB");
  virus_base_info_t info;
  const bool ok = virus_base_info_c(lstr_t(size, reinterpret_cast<const char*>(data)), path.c_str(), info);

  VX_FUZZ_CHECK(info.md5.size() == 32);
  for (char c : info.md5) VX_FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (ok) {
    VX_FUZZ_CHECK(info.name == "Base.VDB");
    std::string line;
    virus_base_info_to_string(info, line, true);
    VX_FUZZ_CHECK(line.rfind("base.vdb ", 0) == 0);
    VX_FUZZ_CHECK(line.find('\n') == std::string::npos);
    VX_FUZZ_CHECK(!virus_base_info_less(info, info));
  }

  vx_fuzz_scratch_t::write(path, data, size);
  virus_base_info_t from_file;
  VX_FUZZ_CHECK(virus_base_info(path.c_str(), from_file) == ok);
  if (ok) VX_FUZZ_CHECK(vdb_fuzz_same(from_file, info));
  return 0;
}
