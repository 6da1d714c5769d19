/*
 * Turns the compact scan-settings text into a record and back. The constructor undoes an outer
 * %-quoting if there is one, splits the text at blanks and reads the first item character by
 * character through a moving index, the version digit deciding which characters exist. The limits
 * and the two path lists follow as items of their own. store() writes the same layout in the same
 * order, so a change to one side needs the same change in the other and in the length table.
 * to_version() chains the two, and dump() logs the decoded fields.
 */
#include "kern/rozad_settings.h"

#include <vector>

#include "kern/codepage.h"
#include "kern/conv.h"
#include "kern/exceptions.h"
#include "kern/logger.h"
#include "kern/lstr.h"
#include "kern/quoting.h"

// Every decoding fault names the settings as its source.
#define ROZAD_THROW(...)                                  \
  do {                                                    \
    protocommand_exception_shell_t rozad_e_(__VA_ARGS__); \
    rozad_e_.make_reason("rozad-set", __LINE__, nullptr); \
    throw rozad_e_;                                       \
  } while (0)

namespace {

// Splits at every single blank (or sep), empty pieces kept.
std::vector<std::string> rozad_split(const std::string& text, char sep) {
  // The result has at least one piece, even for an empty text, so callers may read element 0
  // unchecked. "a  b" with two blanks gives "a", "" and "b": a doubled blank therefore changes the
  // item count instead of being ignored.
  std::vector<std::string> out;
  std::string::size_type start = 0;
  for (;;) {
    std::string::size_type pos = text.find(sep, start);
    if (pos == std::string::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

// A bad %-escape is a fault of the settings text like any other: it is
// raised in the decoder's family, the decoding error kept nested.
std::string rozad_dequote(const std::string& text) {
  std::string out;
  try {
    dequote_string(lstr_t(text), out);
  } catch (quoted_format_exception_shell_t& e) {
    // The message goes in as an argument of "%s", not as the format, because text about a bad
    // escape may itself hold a '%'.
    protocommand_exception_shell_t rozad_e("%s", e.what());
    rozad_e.make_reason("rozad-set", __LINE__, e.take_reason());
    throw rozad_e;
  }
  return out;
}

// One flag character.
struct bool_t {
  static bool parse(char c) {
    // Both letter cases are read but store() writes capitals, so a text with 't' comes back with
    // 'T' after a round trip.
    if (c == 'T' || c == 't') return true;
    if (c == 'F' || c == 'f') return false;
    // The cast through unsigned char keeps a byte such as E9 from being sign-extended and printed
    // as ffffffe9.
    ROZAD_THROW("invalid boolean value %02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
  }
  static void store(bool v, std::string& out) { out += v ? 'T' : 'F'; }
};

// One action character checked against the codes a field allows.
struct lst_t {
  // Inside the initializer the argument names the parameter and the target names the member, so
  // the equal names are no self-assignment.
  explicit lst_t(std::initializer_list<int> allowed) : allowed(allowed) {}

  int parse(char c) const {
    // '3' - '0' gives 3, while a character just below the digits, such as '/', gives -1. The range
    // test must look at both ends before the set of allowed codes is searched.
    int v = c - '0';
    if (v < 0 || v > 9)
      ROZAD_THROW("invalid action value %02x",
                  static_cast<unsigned>(static_cast<unsigned char>(c)));
    check(v);
    return v;
  }
  void store(int v, std::string& out) const {
    // The fields are public and may have been changed since decoding, so the code is checked
    // again. A value above 9 would not fit the single character that the layout reserves.
    if (v < 0 || v > 9) ROZAD_THROW("invalid action value %02x", static_cast<unsigned>(v));
    check(v);
    out += static_cast<char>('0' + v);
  }

 private:
  // Separates a digit that is no legal code for this field from a character that is no digit at
  // all; the two raise different messages. With boot_codes, 1 passes and 2 is refused.
  void check(int v) const {
    for (int a : allowed)
      if (a == v) return;
    ROZAD_THROW("unknown action value #%d", v);
  }
  std::vector<int> allowed;
};

// The sets differ by what each kind of object accepts, using the numbers that t_t::str_action()
// names. Code 1 (cure) is allowed for infected objects and boot sectors only, and code 4 (ignore)
// is missing from the infected, incurable and boot sets.
const lst_t infected_codes{0, 1, 2, 3};
const lst_t incurable_codes{0, 2, 3};  // also suspicious and archive
const lst_t boot_codes{0, 1};
const lst_t riskware_codes{0, 2, 3, 4};  // adware, dialers, jokes, riskware, hacktools
const lst_t mail_codes{0, 2, 4};
const lst_t container_codes{0, 2, 3, 4};

// A path list item: a count and that many entries, each %-quoted inside the
// %-quoted item.
struct list_t {
  static void load(const char* name, const std::string& raw, std::string& raw_out,
                   std::list<std::string>& out) {
    // The received form is kept beside the decoded entries because store() writes it back
    // unchanged instead of quoting the entries again.
    raw_out = raw;
    // The order is dequote, split, then dequote each piece. Blanks that separate entries are
    // escaped once and blanks inside an entry twice: "2%20a%2520b%20c" becomes "2 a%20b c", which
    // splits into "2", "a%20b" and "c", and the middle piece finally becomes "a b". Decoding twice
    // before the split would break that path in two.
    std::vector<std::string> pieces = rozad_split(rozad_dequote(raw), ' ');
    d_uint32_t count = 0;
    try {
      count = string_to_num(lstr_t(pieces[0]));
    } catch (number_format_exception_shell_t& e) {
      protocommand_exception_shell_t wrapped("invalid `%s' number because of %s", name, e.what());
      wrapped.make_reason("rozad-set", __LINE__, e.take_reason());
      throw wrapped;
    }
    // The count piece itself is not an entry, hence the minus one: the three pieces of "2 x y"
    // match a count of 2, and "0" alone is a valid empty list. A stray or doubled blank shows up
    // here as a mismatch.
    if (count != pieces.size() - 1)
      ROZAD_THROW("invalid `%s' items number #%u, expected #%u", name, count,
                  static_cast<unsigned>(pieces.size() - 1));
    out.clear();
    for (std::size_t i = 1; i < pieces.size(); ++i) out.push_back(rozad_dequote(pieces[i]));
  }
};

// Names of the action codes in the log.
struct t_t {
  static const char* str_action(int code) {
    switch (code) {
      case 0:
        return "Report";
      case 1:
        return "Cure";
      case 2:
        return "Quarantine";
      case 3:
        return "Delete";
      case 4:
        return "Ignore";
      default:
        return "Unknown";
    }
  }
};

// Equality is derived from the ordering: neither text sorts before the other. It must use the same
// nocase_less as the sort of the excludes, or equal entries might not end up side by side for
// unique().
bool rozad_nocase_equal(const std::string& a, const std::string& b) {
  nocase_less less;
  return !less(lstr_t(a), lstr_t(b)) && !less(lstr_t(b), lstr_t(a));
}

const char* yes_no(bool v) { return v ? "yes" : "no"; }

}  // namespace

// The initial values matter beyond tidiness: a field that the text's version does not carry keeps
// them. A version 1 text thus leaves extra_flag true, network_disabled false and the limits 0, and
// store() writes those values when the record is converted to a later version.
rozad_settings_t::rozad_settings_t(const std::string& input)
    : version('1'),
      heuristic(false),
      packed(false),
      archives(false),
      mail(false),
      extra_flag(true),
      startups(false),
      memory(false),
      fixed(false),
      floppy(false),
      boot(false),
      rootkits(false),
      rizir_adur(false),
      idle_priority(false),
      interactive(false),
      network_disabled(false),
      infected_action(0),
      incurable_action(0),
      suspicious_action(0),
      archive_action(0),
      boot_action(0),
      adware_action(0),
      dialers_action(0),
      jokes_action(0),
      riskware_action(0),
      hacktools_action(0),
      mail_action(0),
      container_action(0),
      power_mode(0),
      MaxScanTime(0),
      MaxArchiveLevel(0),
      MaxArchiveSize(0),
      MaxCompressionRatio(0),
      MaxSizeToExtract(0),
      RatioCheckThreshold(0),
      entire_system(false) {
  // The server sends either the bare text or the whole text %-quoted as
  // one parameter; a bare text always has at least three items.
  std::string text = rozad_split(input, ' ').size() > 2 ? input : rozad_dequote(input);

  // After the first item come paths and excludes, with the limits between them from version 4 on.
  // The count is checked here without regard to the version, so the later accesses to the lists
  // use at().
  std::vector<std::string> items = rozad_split(text, ' ');
  if (items.size() != 3 && items.size() != 4)
    ROZAD_THROW("expected 3 or 4 items, not %lu - \"%s\"", static_cast<unsigned long>(items.size()),
                text.c_str());

  const std::string& head = items[0];
  if (head.empty())
    ROZAD_THROW("item #0 must be 1 or more chars, not %lu - \"%s\"", 0UL, text.c_str());
  version = head[0];
  // This check must come before the length lookup, since the digit becomes an index into a table
  // of five entries.
  if (version < '1' || version > '5')
    ROZAD_THROW("invalid version `%c', expected 1 up to 5 - \"%s\"", version, text.c_str());
  // The lengths add up from the fields read below. Version 1 has the version digit, 13 flags and
  // 10 actions, 24 in all; version 2 adds the power character; versions 3 and 4 add two flags and
  // two actions; version 5 adds the rootkits flag.
  static const unsigned long lengths[] = {24, 25, 29, 29, 30};
  const int v = version - '0';
  // Demanding the exact length is what lets the code below index head without further bounds
  // checks. A new field in the item needs a matching change in the table.
  if (head.size() != lengths[v - 1])
    ROZAD_THROW("item #0 must be %lu chars, not %lu - \"%s\"", lengths[v - 1],
                static_cast<unsigned long>(head.size()), text.c_str());

  // Position 0 is the version digit. From here each read advances pos by one, so the order of the
  // statements is the format itself: swapping two lines swaps the meaning of two characters
  // without raising an error when both are flags.
  std::size_t pos = 1;
  heuristic = bool_t::parse(head[pos++]);
  packed = bool_t::parse(head[pos++]);
  archives = bool_t::parse(head[pos++]);
  mail = bool_t::parse(head[pos++]);
  entire_system = bool_t::parse(head[pos++]);
  startups = bool_t::parse(head[pos++]);
  memory = bool_t::parse(head[pos++]);
  fixed = bool_t::parse(head[pos++]);
  floppy = bool_t::parse(head[pos++]);
  boot = bool_t::parse(head[pos++]);
  rizir_adur = bool_t::parse(head[pos++]);
  idle_priority = bool_t::parse(head[pos++]);
  interactive = bool_t::parse(head[pos++]);
  if (v == 2 || v == 3) {
    // Versions 2 and 3 carry only a yes or no: 'T' becomes mode 1, shut down. The other modes can
    // be expressed from version 4 on, where the same position holds a digit.
    power_mode = bool_t::parse(head[pos++]) ? 1 : 0;
  } else if (v >= 4) {
    int p = head[pos++] - '0';
    if (p < 0 || p > 4) ROZAD_THROW("invalid power mode value %d", p);
    power_mode = p;
  }
  if (v >= 3) {
    network_disabled = bool_t::parse(head[pos++]);
    extra_flag = bool_t::parse(head[pos++]);
  }
  if (v >= 5) rootkits = bool_t::parse(head[pos++]);
  infected_action = infected_codes.parse(head[pos++]);
  incurable_action = incurable_codes.parse(head[pos++]);
  suspicious_action = incurable_codes.parse(head[pos++]);
  archive_action = incurable_codes.parse(head[pos++]);
  boot_action = boot_codes.parse(head[pos++]);
  adware_action = riskware_codes.parse(head[pos++]);
  dialers_action = riskware_codes.parse(head[pos++]);
  jokes_action = riskware_codes.parse(head[pos++]);
  riskware_action = riskware_codes.parse(head[pos++]);
  hacktools_action = riskware_codes.parse(head[pos++]);
  if (v >= 3) {
    mail_action = mail_codes.parse(head[pos++]);
    container_action = container_codes.parse(head[pos++]);
  }

  std::size_t next = 1;
  if (v >= 4) {
    // Taking the limits item moves next from 1 to 2, so the same two load calls below find the
    // lists in either layout.
    const std::string& limits_item = items[next++];
    std::vector<std::string> limits = rozad_split(limits_item, '/');
    // Splitting keeps empty pieces, so "1//3/4/5/6" still counts as six and its empty limit is
    // left for the number conversion to judge.
    if (limits.size() != 6)
      ROZAD_THROW("expected 6 scan options, not %lu - \"%s\"",
                  static_cast<unsigned long>(limits.size()), limits_item.c_str());
    // The pointers follow the order of the numbers in the text. store() has its own array in the
    // same order, and the two must stay in step.
    d_uint64_t* targets[] = {&MaxScanTime,         &MaxArchiveLevel,  &MaxArchiveSize,
                             &MaxCompressionRatio, &MaxSizeToExtract, &RatioCheckThreshold};
    for (std::size_t i = 0; i < 6; ++i) *targets[i] = string_to_num(lstr_t(limits[i]));
  }
  list_t::load("paths", items.at(next), paths_text, paths);
  // A version 4 or 5 text of three items has no excludes item: an indexed
  // access error, as for any missing item.
  list_t::load("excludes", items.at(next + 1), excludes_text, excludes);

  // The sort has to come first because unique() drops only neighbours. A list sort is stable and
  // unique() keeps the first of a run, so of "/Tmp" and "/tmp" the spelling received first
  // survives.
  excludes.sort([](const std::string& a, const std::string& b) {
    return nocase_less()(lstr_t(a), lstr_t(b));
  });
  excludes.unique(rozad_nocase_equal);
  if (excludes.empty()) KERN_LOG(LL_DEBUG3, "[Vexil32] No excludes supplied");
}

// Encodes from the decoded fields, except for the two lists, and builds the result in a local
// string so that a refused code leaves out untouched.
void rozad_settings_t::store(std::string& out) const {
  int v = version < '1' ? 1 : version > '5' ? 5 : version - '0';
  std::string s;
  s += version;
  const bool flags[] = {heuristic, packed, archives, mail,       entire_system, startups,   memory,
                        fixed,     floppy, boot,     rizir_adur, idle_priority, interactive};
  for (bool f : flags) bool_t::store(f, s);
  // Modes 2 to 4 have no equivalent in these versions and become 'F': a version 4 record set to
  // reboot loses that wish when converted to version 3.
  if (v == 2 || v == 3)
    s += power_mode == 1 ? 'T' : 'F';
  else if (v >= 4)
    s += static_cast<char>('0' + power_mode);
  if (v >= 3) {
    bool_t::store(network_disabled, s);
    bool_t::store(extra_flag, s);
  }
  if (v >= 5) bool_t::store(rootkits, s);
  infected_codes.store(infected_action, s);
  incurable_codes.store(incurable_action, s);
  incurable_codes.store(suspicious_action, s);
  incurable_codes.store(archive_action, s);
  boot_codes.store(boot_action, s);
  riskware_codes.store(adware_action, s);
  riskware_codes.store(dialers_action, s);
  riskware_codes.store(jokes_action, s);
  riskware_codes.store(riskware_action, s);
  riskware_codes.store(hacktools_action, s);
  if (v >= 3) {
    mail_codes.store(mail_action, s);
    container_codes.store(container_action, s);
  }
  if (v >= 4) {
    const d_uint64_t limits[] = {MaxScanTime,         MaxArchiveLevel,  MaxArchiveSize,
                                 MaxCompressionRatio, MaxSizeToExtract, RatioCheckThreshold};
    for (std::size_t i = 0; i < 6; ++i) {
      // The first limit gets the blank that starts the item, the others the slash inside it,
      // giving for example " 60000/8/0/0/0/0".
      s += i == 0 ? ' ' : '/';
      s += to_string(static_cast<unsigned long long>(limits[i]));
    }
  }
  s += ' ';
  // The lists are written from their received text. Changing paths or excludes in the record
  // therefore has no effect here, and duplicates dropped from excludes reappear in the output.
  s += paths_text;
  s += ' ';
  s += excludes_text;
  // Nothing is appended when an action code cannot be encoded.
  out += s;
}

void rozad_settings_t::to_version(char target, std::string& text) {
  // The text is decoded under its own version before the target is set. Fields unknown to the old
  // version get the constructor's values, and fields unknown to the new one are dropped.
  rozad_settings_t settings(text);
  settings.version = target;
  std::string encoded;
  settings.store(encoded);
  std::string quoted;
  quote_string(reinterpret_cast<const unsigned char*>(encoded.data()), encoded.size(), quoted);
  // The swap is the last step, so an exception from decoding, encoding or quoting leaves the
  // caller's text as it was.
  text.swap(quoted);
}

void rozad_settings_t::dump() const {
  // Leaves early so that the path conversions below are not done for a log level that is switched
  // off.
  if (!root_log_enabled(LL_TRACE3)) return;
  KERN_LOG(LL_TRACE3, "[VexilSE] Will scan %s%s on %s priority",
           entire_system ? "entire system" : "only specified pathes", interactive ? " interactively" : "",
           idle_priority ? "idle" : "normal");
  KERN_LOG(LL_TRACE3, "[VexilSE] RizirAdur techology is %sabled", rizir_adur ? "en" : "dis");
  if (power_mode != 0) {
    static const char* const modes[] = {"shutdown", "reboot", "suspend", "hibernate"};
    // The table starts at mode 1, hence the minus one: mode 3 gives modes[2], "suspend". The range
    // test is needed because power_mode is a public field and may hold a value the decoder would
    // refuse.
    KERN_LOG(LL_TRACE3, "[VexilSE] Will %s system after scan",
             power_mode >= 1 && power_mode <= 4 ? modes[power_mode - 1] : "unknown");
  } else {
    KERN_LOG(LL_TRACE3, "[VexilSE] Won't change system power state after scan");
  }
  KERN_LOG(LL_TRACE3, "[VexilSE] Network state will be %s during scan",
           network_disabled ? "disabled" : "unchanged");
  KERN_LOG(LL_TRACE3, "[VexilSE] Heuristic '%s', packed '%s', archives '%s', mail '%s'", yes_no(heuristic),
           yes_no(packed), yes_no(archives), yes_no(mail));
  KERN_LOG(LL_TRACE3,
           "[VexilSE] Startups '%s', memory '%s', fixed '%s', floppy '%s', boot '%s', rootkits '%s'",
           yes_no(startups), yes_no(memory), yes_no(fixed), yes_no(floppy), yes_no(boot), yes_no(rootkits));
  KERN_LOG(LL_TRACE3,
           "[VexilSE] Infected '%s', incurable '%s', suspicious '%s', archive '%s', mail '%s', "
           "container '%s', boot '%s'",
           t_t::str_action(infected_action), t_t::str_action(incurable_action),
           t_t::str_action(suspicious_action), t_t::str_action(archive_action), t_t::str_action(mail_action),
           t_t::str_action(container_action), t_t::str_action(boot_action));
  KERN_LOG(LL_TRACE3, "[VexilSE] Adware '%s', dialers '%s', jokes '%s', riskware '%s', hacktools '%s'",
           t_t::str_action(adware_action), t_t::str_action(dialers_action), t_t::str_action(jokes_action),
           t_t::str_action(riskware_action), t_t::str_action(hacktools_action));
  KERN_LOG(LL_TRACE3,
           "[VexilSE] MaxScanTime: %lums, MaxArchiveLevel: %lu, MaxArchiveSize: %lu, "
           "MaxCompressionRatio: %lu, MaxSizeToExtract: %lu, RatioCheckThreshold: %lu",
           static_cast<unsigned long>(MaxScanTime), static_cast<unsigned long>(MaxArchiveLevel),
           static_cast<unsigned long>(MaxArchiveSize), static_cast<unsigned long>(MaxCompressionRatio),
           static_cast<unsigned long>(MaxSizeToExtract), static_cast<unsigned long>(RatioCheckThreshold));
  std::string local;
  for (const std::string& p : paths) {
    // Only the logged copy is converted; the entries in the record stay as decoded.
    utf8_to_local(local, p);
    KERN_LOG(LL_TRACE3, "[VexilSE] Will scan path \"%s\"", local.c_str());
  }
  for (const std::string& e : excludes) {
    utf8_to_local(local, e);
    KERN_LOG(LL_TRACE3, "[VexilSE] Will exclude \"%s\"", local.c_str());
  }
}
