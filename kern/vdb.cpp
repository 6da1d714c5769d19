/*
 * Recognises virus base data by its header and describes it in a virus_base_info_t.
 * virus_base_info loads the file and hands the bytes to virus_base_info_c, which hashes them and
 * decodes the little-endian fields that follow the magic. The remaining functions order filled
 * records, print them and name their types.
 */
#include "kern/vdb.h"

#include <cstring>
#include <new>

#include "kern/codepage.h"
#include "kern/error_report.h"
#include "kern/exceptions.h"
#include "kern/fileops.h"
#include "kern/logger.h"
#include "kern/md5.h"
#include "kern/products.h"
#include "kern/quoting.h"
#include "kern/timestamp.h"

namespace {

// Offsets count from the first byte of the magic, so 0 to 103 can be read; the highest field used
// is the four bytes at 92, ending at 95.
const size_t header_min = 100;  // bytes that must follow the magic

unsigned u8_at(const unsigned char* h, size_t off) { return h[off]; }
unsigned u16_at(const unsigned char* h, size_t off) { return h[off] | (unsigned(h[off + 1]) << 8); }
d_uint32_t u32_at(const unsigned char* h, size_t off) {
  return d_uint32_t(h[off]) | (d_uint32_t(h[off + 1]) << 8) | (d_uint32_t(h[off + 2]) << 16) |
         (d_uint32_t(h[off + 3]) << 24);
}

// Letter case is folded for ASCII only: the process locale never matters.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool ascii_iequal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

void report_read_failure(const char* text, const d_exception_t_shell_t* e) {
  pretty_print_exception(LL_DEBUG, "Cannot read virus base because of %s", text, e);
}

}  // namespace

bool virus_base_info(const char* path, virus_base_info_t& info) {
  KERN_POINT();
  mbuf_t buf;
  // std::bad_alloc derives from std::exception, so its handler has to stand before the general one
  // to be reached.
  try {
    read_file(mbuf_memreader_t(buf), path, 0, size_t(-1));
  } catch (d_exception_t_shell_t& e) {
    report_read_failure(e.what(), &e);
    return false;
  } catch (std::bad_alloc&) {
    report_read_failure(no_memory_error, nullptr);
    return false;
  } catch (std::exception& e) {
    report_read_failure(e.what(), nullptr);
    return false;
  } catch (...) {
    if (_d_exception_t::no_catch_all) throw;
    report_read_failure(general_error, nullptr);
    return false;
  }
  return virus_base_info_c(buf.lstr(), path, info);
}

bool virus_base_info_c(lstr_t data, const char* path, virus_base_info_t& info) {
  KERN_POINT();
  md5_t h;
  h.update(data.size(), data.data());
  h.final();
  // The digest covers the whole input, including any bytes before the magic, and is set even when
  // the header is then rejected.
  info.md5 = h.hex_digest();

  const unsigned char* begin = reinterpret_cast<const unsigned char*>(data.data());
  const unsigned char* magic = nullptr;
  if (data.size() >= 4)
    magic = static_cast<const unsigned char*>(::memmem(begin, data.size(), "IVXL", 4));
  // The length check comes before memcmp, which reads at magic + 44. The first "IVXL" decides: if
  // its header does not fit, no later match is tried.
  if (!magic || size_t(begin + data.size() - (magic + 4)) < header_min ||
      std::memcmp(magic + 44, "qorv", 4) != 0) {
    KERN_LOG(LL_DEBUG, "File \"%s\" is not a VDB", path);
    return false;
  }
  const unsigned char* hd = magic;

  const char* slash = std::strrchr(path, '/');
  info.name = slash ? slash + 1 : path;
  info.version = static_cast<unsigned short>(u16_at(hd, 68));
  info.records = u32_at(hd, 64);
  info.subtype = static_cast<unsigned char>(u8_at(hd, 56));
  const unsigned date_word = u16_at(hd, 70) & 0x7fff;
  info.date = date_word;

  if (info.version > 432) {
    timestamp_t t(0, static_cast<time_t>(u32_at(hd, 92)));
    int year, month, day, hour, minute, second, msec;
    t.split_date(year, month, day);
    t.split_time(hour, minute, second, msec);
    // Decimal digits as YYYYMMDDhhmm: 2005-03-07 14:05 becomes 200503071405.
    info.timestamp = d_uint64_t(year) * 100000000ull + d_uint64_t(month) * 1000000ull +
                     d_uint64_t(day) * 10000ull + d_uint64_t(hour) * 100ull + d_uint64_t(minute);
    info.seconds = static_cast<unsigned char>(second);
    info.extra = static_cast<unsigned short>(u16_at(hd, 88));
    const unsigned type_word = u16_at(hd, 90);
    info.type_flag = (type_word & 0x8000) != 0;
    info.type = static_cast<unsigned short>(type_word & 0x7fff);
  } else {
    // 0xffff cannot come from the 15-bit type field above, so it marks a header from which no type
    // is read.
    info.type = 0xffff;
    info.extra = 0xffff;
    info.type_flag = true;
    // Day in bits 0 to 4, month in 5 to 8, year since 1998 in 9 to 12: 0x0E67 is 2005-03-07, and
    // the years reach 2013.
    const d_uint64_t day = date_word & 0x1f;
    const d_uint64_t month = (date_word >> 5) & 0xf;
    const d_uint64_t year = 1998 + ((date_word >> 9) & 0xf);
    info.timestamp = (year * 10000 + month * 100 + day) * 10000 + d_uint64_t(u8_at(hd, 84)) * 100 +
                     u8_at(hd, 85);
  }
  return true;
}

bool virus_base_info_less(const virus_base_info_t& a, const virus_base_info_t& b) {
  // The seconds become two more digits of the key, and the larger key sorts first, so newer bases
  // lead.
  const d_int64_t ka = static_cast<d_int64_t>(a.timestamp * 100 + a.seconds);
  const d_int64_t kb = static_cast<d_int64_t>(b.timestamp * 100 + b.seconds);
  if (ka != kb) return ka > kb;
  if (a.type != b.type) return a.type > b.type;
  // Without this, two records named "vxlebase.vdb" would each sort before the other, which breaks
  // the strict ordering that std::sort requires.
  if (ascii_iequal(a.name, b.name)) return false;
  return ascii_iequal(a.name, "vxlebase.vdb");
}

void virus_base_info_to_string(const virus_base_info_t& info, std::string& out, bool with_md5) {
  std::string lower(info.name);
  for (auto& c : lower) c = ascii_lower(c);
  std::string utf8;
  local_to_utf8(utf8, lower);
  quote_string(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size(), out);
  out += ' ';
  out += std::to_string(info.version);
  out += ' ';
  out += std::to_string(info.timestamp);
  out += ' ';
  out += std::to_string(info.records);
  if (with_md5) {
    out += ' ';
    quote_string(reinterpret_cast<const unsigned char*>(info.md5.data()), info.md5.size(), out);
  }
}

// Type 1 and types 7 to 0xfffe are "invalid". The result is a string literal, so callers do not
// free it.
const char* virus_base_type_name(unsigned short type) {
  switch (type) {
    case 0:
    case 2:
      return "base";
    case 3:
    case 5:
      return "malware";
    case 4:
    case 6:
      return "riskware";
    case 0xffff:
      return "unknown";
    default:
      return "invalid";
  }
}
