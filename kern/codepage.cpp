#include "kern/codepage.h"

#include <errno.h>
#include <iconv.h>
#include <locale.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kern/exceptions.h"
#include "kern/logger.h"
#include "kern/runnable.h"

namespace {

// The name the C or POSIX locale is known by. glibc has no converter of that
// name: such a locale is plain ASCII, so its texts pass through unchanged.
const char* const c_locale_codepage = "C99";

// Units in the machine's order, so that unit values are the code points.
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
const char* const ucs2_name = "UCS-2BE";
#else
const char* const ucs2_name = "UCS-2LE";
#endif

const iconv_t no_iconv = reinterpret_cast<iconv_t>(-1);

std::string& codepage_storage() {
  static std::string* name = new std::string;
  return *name;
}
std::once_flag codepage_once;

void decide_codepage() {
  codepage_storage() = codepage_of_locale(getenv("LC_MESSAGES"), getenv("LC_ALL"), getenv("LANG"),
                                          getenv("LC_COLLATE"), getenv("LC_CTYPE"));
}

// One open converter, owned by one thread.
class IconvKey : public if_root_t {
 public:
  IconvKey(const char* from, const char* to) : handle(nullptr), from(from), to(to) {
    // A C-locale side is a pass-through: no converter.
    if (strcmp(from, c_locale_codepage) == 0 || strcmp(to, c_locale_codepage) == 0) return;
    iconv_t h = iconv_open(to, from);
    if (h != no_iconv) handle = h;
  }
  virtual ~IconvKey() {
    if (handle) iconv_close(handle);
  }

  void convert_cp(std::string& out, const std::string& in) {
    KERN_POINT();
    if (!handle || in.empty()) {
      out = in;
      return;
    }
    out.assign(in.size() * 8, '\0');
    iconv(handle, nullptr, nullptr, nullptr, nullptr);
    char* src = const_cast<char*>(in.data());
    size_t src_left = in.size();
    char* dst = &out[0];
    size_t dst_left = out.size();
    if (iconv(handle, &src, &src_left, &dst, &dst_left) == static_cast<size_t>(-1)) {
      out = in;
      return;
    }
    out.resize(out.size() - dst_left);
  }

  iconv_t handle;
  const char* from;
  const char* to;
};

void convert_local(const char* key, bool to_utf8, std::string& out, const std::string& in) {
  IconvKey* conv = dynamic_cast<IconvKey*>(kern_n::runnable_t::get_tls_value(key));
  if (!conv) {
    const char* local = local_codepage().c_str();
    conv = to_utf8 ? new IconvKey(local, "UTF-8") : new IconvKey("UTF-8", local);
    try {
      kern_n::runnable_t::set_tls_value(key, conv);
    } catch (...) {
      delete conv;
      throw;
    }
  }
  conv->convert_cp(out, in);
}

}  // namespace

std::string codepage_of_locale(const char* lc_messages, const char* lc_all, const char* lang,
                               const char* lc_collate, const char* lc_ctype) {
  const char* chosen = nullptr;
  const char* first = (lc_messages && *lc_messages) ? lc_messages : lc_all;
  if (first && *first && strcmp(first, "C") != 0) {
    chosen = first;
  } else {
    const char* rest[] = {lang, lc_collate, lc_ctype};
    for (const char* v : rest) {
      if (v && *v && strcmp(v, "C") != 0) {
        chosen = v;
        break;
      }
    }
  }
  if (!chosen || strcmp(chosen, "POSIX") == 0) return c_locale_codepage;
  const char* dot = strchr(chosen, '.');
  return dot ? std::string(dot + 1) : std::string(chosen);
}

void init_local_codepage() {
  setlocale(LC_ALL, "");
  decide_codepage();
}

const std::string& local_codepage() {
  // Without start-up (tests, tools) the name is decided on first use.
  std::call_once(codepage_once, [] {
    if (codepage_storage().empty()) decide_codepage();
  });
  return codepage_storage();
}

void local_to_utf8(std::string& out, const std::string& in) { convert_local("ICONV-Local-2-Utf8", true, out, in); }

void utf8_to_local(std::string& out, const std::string& in) { convert_local("ICONV-Utf8-2-Local", false, out, in); }

void utf8_to_ucs2(std::basic_string<unsigned short>& out, const char* data, std::size_t length) {
  iconv_t h = iconv_open(ucs2_name, "UTF-8");
  if (h != no_iconv) {
    out.assign(length * 8, 0);
    char* src = const_cast<char*>(data);
    size_t src_left = length;
    char* dst = reinterpret_cast<char*>(&out[0]);
    size_t room = length * 8 * 2;
    size_t dst_left = room;
    if (length == 0 || iconv(h, &src, &src_left, &dst, &dst_left) != static_cast<size_t>(-1)) {
      if (length) iconv(h, nullptr, nullptr, &dst, &dst_left);
      out.resize((room - dst_left) / 2);
      iconv_close(h);
      return;
    }
  }
  out.clear();
  for (std::size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    out.push_back(c < 0x80 ? c : '?');
  }
  if (h != no_iconv) iconv_close(h);
}

void ucs2_to_utf8(std::string& out, const unsigned short* data, std::size_t length) {
  iconv_t h = iconv_open("UTF-8", ucs2_name);
  if (h != no_iconv) {
    out.assign(length * 8, '\0');
    char* src = reinterpret_cast<char*>(const_cast<unsigned short*>(data));
    size_t src_left = length * 2;
    char* dst = length ? &out[0] : nullptr;
    size_t room = length * 8;
    size_t dst_left = room;
    if (length == 0 || iconv(h, &src, &src_left, &dst, &dst_left) != static_cast<size_t>(-1)) {
      if (length) iconv(h, nullptr, nullptr, &dst, &dst_left);
      out.resize(room - dst_left);
      iconv_close(h);
      return;
    }
  }
  out.clear();
  for (std::size_t i = 0; i < length; ++i) out.push_back(data[i] < 128 ? static_cast<char>(data[i]) : '?');
  if (h != no_iconv) iconv_close(h);
}

bool is_valid_utf8(const std::string& text) {
  KERN_POINT();
  iconv_t h = iconv_open(ucs2_name, "UTF-8");
  if (h == no_iconv) {
    KERN_LOG(LL_CRIT, "Conversion from \"UTF-8\" to \"UCS-2\" is not supported");
    return false;
  }
  bool ok = true;
  if (!text.empty()) {
    std::string scratch(text.size() * 4, '\0');
    iconv(h, nullptr, nullptr, nullptr, nullptr);
    char* src = const_cast<char*>(text.data());
    size_t src_left = text.size();
    char* dst = &scratch[0];
    size_t dst_left = scratch.size();
    ok = iconv(h, &src, &src_left, &dst, &dst_left) != static_cast<size_t>(-1);
  }
  iconv_close(h);
  return ok;
}
