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

// A converter run over a whole text from its initial state: the input left,
// and whether the output is closed by a return to the initial state.
struct iconv_run_t {
  iconv_t h;
  char* src;
  size_t src_left;
  bool flush;

  iconv_run_t(iconv_t h, const char* data, size_t length, bool flush)
      : h(h), src(const_cast<char*>(data)), src_left(length), flush(flush) {
    iconv(h, nullptr, nullptr, nullptr, nullptr);
  }

  // One step into [dst, dst + dst_left): true when the run is complete,
  // false with errno E2BIG when more output is due.
  bool step(char*& dst, size_t& dst_left) {
    if (src_left && iconv(h, &src, &src_left, &dst, &dst_left) == static_cast<size_t>(-1)) return false;
    return !flush || iconv(h, nullptr, nullptr, &dst, &dst_left) != static_cast<size_t>(-1);
  }
};

// Converts a text into out, which then holds exactly the converted units: a
// converted text is kept as long as its owner (a queued report, for one), so
// it must not carry the room a guess at its growth would leave. The text is
// converted twice, first through a small buffer to count the output, then
// into place; out is left alone when the text does not convert.
template <class Text>
bool convert_exact(iconv_t h, const char* data, size_t length, bool flush, Text& out) {
  typedef typename Text::value_type unit_t;
  size_t bytes = 0;
  {
    char piece[4096];
    iconv_run_t count(h, data, length, flush);
    for (;;) {
      char* dst = piece;
      size_t dst_left = sizeof piece;
      const bool done = count.step(dst, dst_left);
      bytes += sizeof piece - dst_left;
      if (done) break;
      // No character needs the whole piece: nothing written means the
      // converter is stuck.
      if (errno != E2BIG || dst_left == sizeof piece) return false;
    }
  }
  if (bytes % sizeof(unit_t) != 0) return false;
  Text converted(bytes / sizeof(unit_t), unit_t());
  char* dst = reinterpret_cast<char*>(&converted[0]);
  size_t dst_left = bytes;
  // A second run that needed other room than the first is refused, not cut.
  if (!iconv_run_t(h, data, length, flush).step(dst, dst_left) || dst_left != 0) return false;
  out.swap(converted);
  return true;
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
    if (!handle || in.empty() || !convert_exact(handle, in.data(), in.size(), false, out)) std::string(in).swap(out);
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
    const bool ok = convert_exact(h, data, length, true, out);
    iconv_close(h);
    if (ok) return;
  }
  std::basic_string<unsigned short> ascii(length, 0);
  for (std::size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    ascii[i] = c < 0x80 ? c : '?';
  }
  out.swap(ascii);
}

void ucs2_to_utf8(std::string& out, const unsigned short* data, std::size_t length) {
  iconv_t h = iconv_open("UTF-8", ucs2_name);
  if (h != no_iconv) {
    const bool ok = convert_exact(h, reinterpret_cast<const char*>(data), length * 2, true, out);
    iconv_close(h);
    if (ok) return;
  }
  std::string ascii(length, '\0');
  for (std::size_t i = 0; i < length; ++i) ascii[i] = data[i] < 128 ? static_cast<char>(data[i]) : '?';
  out.swap(ascii);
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
