/*
 * Names products and turns the bit flags of a scan result into texts and yes/no answers. The
 * lookups and the chains of bit tests stop at the first match, so the order of rows and tests is
 * part of the result. infection_text, is_infection and action_name single out -1 before testing
 * bits, because every bit is set in it. A text splitter and a buffer method complete the file.
 */
#include "kern/products.h"

#include "platform/host.h"

const std::string id_vxlbases = "10-vxlbases";
const std::string id_vxlwince = "20-vxlwince";
const std::string id_vxlandroid = "20-vxlandroid";
const std::string id_vxlnews = "80-vxlnews";

shell_build_t ctShellBuild = {7, 0, "", 2012, 9, 12, 0};

// The string is a local static: concurrent first calls build it once, and the returned pointer
// stays valid until static destruction.
const char* support_module_banner() {
  // Built on first use; the system name describes the host we run on.
  static const std::string banner = "Vexil Support Module  Build 7.00.0.201209120 (" +
                                    platform::system_name() + "/x64)";
  return banner.c_str();
}

namespace {

struct product_row_t {
  int id;
  const char* text;
};

// Display names of the suite's products; a lookup takes the first row.
const product_row_t product_names[] = {
    {1, "Vexil Scanner for Windows"},
    {2, "Vexil SkITter for Windows NT"},
    {3, "Vexil SkITter for Windows 9x"},
    {4, "Vexil SkITter Mail"},
    {5, "Vexil Scanner for DOS"},
    {6, "Vexil for Novell NetWare"},
    {7, "Vexil for OS/2"},
    {8, "Vexil Daemon for Linux"},
    {9, "Vexil Daemon for FreeBSD"},
    {10, "Vexil Daemon for Solaris"},
    {11, "Vexil Agent"},
    {12, "Vexil Control Center"},
    {13, "Vexil Enterprise Server"},
    {14, "Vexil SkITter for Windows Servers"},
    {15, "Vexil Mobility Center"},
    {16, "Vexil Protection"},
    {17, "Vexil Antispam"},
    {18, "Vexil Firewall"},
    {19, "Vexil SkITter Gateway"},
    {20, "Vexil for Microsoft Outlook"},
    {21, "Vexil for Lotus Domino"},
    {22, "Vexil for Microsoft Exchange"},
    {23, "Vexil Network Scanner"},
    {24, "Vexil Network On-The-Fly Monitor"},
    {25, "Vexil for Mac OS X"},
    {26, "Vexil Monitor for Mac OS X"},
    {27, "Vexil Scanner for Mac OS X Server"},
    {28, "Vexil Monitor for Mac OS X Server"},
    {29, "Vexil for Windows Mobile"},
    {30, "Vexil for Android"},
    {31, "Vexil Antitheft for Android"},
    {32, "Vexil Application Filter for Android"},
    {33, "Vexil Cloud Checker for Android"},
    {34, "Vexil Scanner for Linux"},
    {35, "Vexil SkITter for Linux"},
    {36, "Vexil ICAP Daemon for Linux"},
    {37, "Vexil Mail Daemon for Linux"},
    {38, "Vexil Samba Monitor for Linux"},
    {39, "Vexil ICAP Daemon for FreeBSD"},
    {40, "Vexil Mail Daemon for FreeBSD"},
    {41, "Vexil Samba Monitor for FreeBSD"},
    {42, "Vexil ICAP Daemon for Solaris"},
    {43, "Vexil Mail Daemon for Solaris"},
    {44, "Vexil Samba Monitor for Solaris"},
    {45, "Vexil Scanner for FreeBSD"},
    {46, "Vexil Scanner for Solaris"},
    {47, "Vexil for Microsoft ISA Server"},
    {48, "Vexil Repository"},
    {49, "Vexil Update Utility"},
    {50, "Vexil Virus Bases"},
    {51, "Vexil News"},
    {52, "Vexil Security Space"},
    {53, "Vexil Katana"},
    {54, "Vexil Anti-Virus for Windows Workstations"},
    {55, "Vexil Anti-Virus for Windows Servers"},
    {56, "Vexil Anti-Virus for Linux Workstations"},
    {57, "Vexil Anti-Virus for Linux Servers"},
    {58, "Vexil Anti-Virus for Unix Mail Gateways"},
    {59, "Vexil Anti-Virus for Unix Internet Gateways"},
    {60, "Vexil Anti-Virus for Unix File Servers"},
    {61, "Vexil Anti-Virus for Mac OS X Workstations"},
    {62, "Vexil Anti-Virus for Mac OS X Servers"},
    {63, "Vexil Anti-Virus for Mobile Devices"},
    {64, "Vexil Anti-Virus for Novell NetWare"},
    {65, "Vexil Anti-Virus for Lotus Domino"},
    {66, "Vexil Anti-Virus for Microsoft Exchange"},
    {67, "Vexil Anti-Virus for Microsoft ISA Server"},
    {68, "Vexil Anti-Virus for Kerio"},
    {69, "Vexil Anti-Virus for Qbik WinGate"},
    {70, "Vexil Anti-Virus for Unix Workstations"},
    {71, "Vexil Control Center Web Console"},
    {72, "Vexil Enterprise Agent for Unix"},
    {73, "Vexil Enterprise Agent for Mac OS X"},
    {74, "Vexil Enterprise Agent for Android"},
    {75, "Vexil Enterprise Agent for Windows Mobile"},
    {11, "Vexil Enterprise Agent"},
    {100, "Vexil Enterprise Suite"},
};

// A row matches when all bits of its mask are set in the flags, whatever other bits are there.
struct infection_row_t {
  d_uint32_t mask;
  const char* text;
};

// The masks overlap, so a combination must stand before its parts: 9 is 8 + 1, 7 is 4 + 2 + 1 and
// 5 is 4 + 1. With the row for 1 in front, flags 5 would read "infected by" instead of "is
// adware".
const infection_row_t infection_types[] = {
    {9, "is hacktool"}, {8, "is riskware"},
    {7, "is joke"},     {6, "is dialer"},
    {5, "is adware"},   {2, "infected by modification of"},
    {4, "probably infected by"}, {1, "infected by"},
};

// Picks the components for which is_scan_error uses its other mask.
bool wide_mask_id(int id) { return id == 14 || id == 37 || id == 38 || id == 57 || id == 58; }

}  // namespace

// Returns null for an unknown id; product_display_name is the variant with a fallback text. Id 11
// gives "Vexil Agent", the first of its rows.
const char* find_product_name(int product_id) {
  for (const auto& row : product_names)
    if (row.id == product_id) return row.text;
  return nullptr;
}

const char* product_display_name(int product_id) {
  const char* name = find_product_name(product_id);
  return name ? name : "Anti-Virus Vexil";
}

// Flags 3 fail the rows from 9 down to 5 and match 2, giving "infected by modification of". Flags
// 0 match no row and get the fallback.
const char* infection_type_name(d_uint32_t flags) {
  for (const auto& row : infection_types)
    if ((flags & row.mask) == row.mask) return row.text;
  return "unknown infection type";
}

// The archive bit is tested before the source, so source 3 with flags 0x1001 gives "infected
// archive". Without that bit, source 3 only tells zero from nonzero flags and does not use the
// table.
const char* infection_text(int source, int flags) {
  if (flags == -1) return "processing error";
  if (flags & 0x1000) return "infected archive";
  if (source == 3) return flags ? "virus activity" : "behaviour blocker";
  return infection_type_name(static_cast<d_uint32_t>(flags));
}

// Apart from archives, only bit 0 counts: flags 1, 3 or 9 answer true, while 2, 4 and 8 answer
// false although infection_type_name has texts for them.
bool is_infection(int source, d_uint32_t flags) {
  if (flags == d_uint32_t(-1)) return false;
  if (flags & 0x1000) return true;
  if (source == 3) return false;
  return (flags & 1) != 0;
}

bool is_wide_mask_component(int component_id) { return wide_mask_id(component_id); }

bool is_empty_set_component(int) { return false; }

// Overlaps with wide_mask_id but is not the same set: 54 is only here, 37 only there.
bool is_second_set_component(int id) {
  return id == 14 || id == 38 || id == 54 || id == 57 || id == 58;
}

bool is_scan_error(int flags, int component_id) {
  if (flags < 0) return true;
  const d_uint32_t f = static_cast<d_uint32_t>(flags);
  // The common mask 0x7e1e0 holds exactly the ten bits that action_name reports after "incurable",
  // from 0x20 to 0x40000. The wide mask leaves out 0x8000 and adds 0x200000, 0x400000, 0x10000000
  // and 0x40000000. So flags 0x8000 are an error for component 1 but not for 14.
  return wide_mask_id(component_id) ? (f & 0x506761e0u) != 0 : (f & 0x7e1e0u) != 0;
}

// Accepts any of the low three bits and ignores the source, so it is broader than is_infection
// there: flags 2 or 4 count here. The archive bit alone does not.
bool is_infected_flags(d_uint32_t flags) { return (flags & 7) != 0; }

// Actions are tested before errors, so flags 0x220 give "deleted", not "read error". Flags with
// none of the tested bits, such as 1, end as "reported".
const char* action_name(int flags, int mode) {
  const d_uint32_t f = static_cast<d_uint32_t>(flags);
  if (flags == -1) return "processing error";
  if (f & 0x8) return mode == 2 ? "eradicated" : "cured";
  if (f & 0x200) return "deleted";
  if (f & 0x800) return "renamed";
  if (f & 0x400) return "moved";
  if (f & 0x1000000) return "locked";
  if (f & 0x2000000) return "shutdown";
  if (f & 0x4000000) return "ignored";
  // Placed between the two groups: a negative value with an action bit still names the action,
  // while 0x80000020 gives "engine crashed" rather than "read error".
  if (flags < 0) return "engine crashed";
  if (f & 0x10) return "incurable";
  if (f & 0x20) return "read error";
  if (f & 0x40) return "write error";
  if (f & 0x80) return "decompression error";
  if (f & 0x2000) return "CRC error";
  if (f & 0x4000) return "header CRC error";
  if (f & 0x100) return "password protected";
  if (f & 0x8000) return "no more files in archive";
  if (f & 0x10000) return "no memory to process archive";
  if (f & 0x20000) return "incomplete archive";
  if (f & 0x40000) return "archive unpack error";
  return "reported";
}

// Each token is a length and a pointer into text, not a copy, so text must outlive the tokens and
// stay unchanged. Empty pieces are kept: "a,,b" split at a comma gives "a", "" and "b".
void szn_split(szn_tokens_t& tokens, const std::string& text, char separator) {
  tokens.clear();
  const char* p = text.data();
  const char* end = p + text.size();
  const char* start = p;
  for (; p != end; ++p) {
    if (*p == separator) {
      tokens.push_back(lstr_t(size_t(p - start), start));
      start = p + 1;
    }
  }
  // The piece after the last separator is added even when empty, so n separators give n + 1 tokens
  // and an empty text gives one empty token.
  tokens.push_back(lstr_t(size_t(end - start), start));
}

char* mbuf_memreader_t::extend(size_t n) const { return buf_.grow(n); }
