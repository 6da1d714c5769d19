// The journal of a cache entry: the changes made to the entry's content
// since it was last written whole, appended one record at a time so that a
// change costs what the change holds, not what the entry holds.
//
// On disk the journal of entry NAME is the file "NAME.journal" beside the
// entry, mode 0600. Like an entry file it is enciphered as one GOST 28147-89
// CFB stream under the entry's key text, starting from a zero synchro; an
// append continues that stream where the file ends (the writer keeps the
// cipher's state), so no two records share key stream. Deciphered, the
// stream is a run of records, the header first:
//
//   record = LENGTH DIGEST BODY
//   LENGTH = 8 lower-case hexadecimal digits: the size of BODY in bytes
//   DIGEST = 32 lower-case hexadecimal digits: the MD5 digest of LENGTH
//            and BODY together
//   BODY   = LENGTH bytes, anything
//
//   header body = "vexil-journal 1 " BASE
//   BASE        = the 32-digit MD5 hex digest of the payload of the entry
//                 this journal follows, as the entry file carries it
//
// The bodies after the header belong to the entry's writer and are handed
// back in the order they were appended. The stream has no end marker: it
// ends where the file ends, or where only zero bytes follow the last record
// (room the writer set aside in the file and has not written yet).
//
// Reading: a journal whose header does not read, or whose BASE is not the
// digest of the entry now on disk (the entry was written whole since, and
// the journal's removal did not happen before a crash), holds nothing. The
// first record that is cut short, whose LENGTH is not eight lower-case hex
// digits or runs past the file, or whose DIGEST does not match, ends the
// journal: the records before it stand and it and everything after it are
// dropped. That is what a write cut off by a crash or a power loss leaves,
// since records are only ever appended and each append is synced before it
// counts.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "kern/gost.h"

// The reader's result.
struct journal_content_t {
  // Whether the header read; base is empty otherwise.
  bool header = false;
  std::string base;
  std::vector<std::string> records;
  // Bytes of the file up to the end of the last record that read.
  std::size_t valid_bytes = 0;
  // Bytes after that: a record cut short or damaged, and what follows it,
  // or the writer's room.
  std::size_t dropped_bytes = 0;
  // Whether the dropped bytes are all zero after a header: the room the
  // writer set aside, the journal's clean end.
  bool dropped_room = false;
};

// Reads a journal file's bytes enciphered under key_text. Never throws for
// any content: what does not read is dropped as told above.
journal_content_t read_journal(const std::string& key_text, const std::string& file_bytes);

// Enciphers records for a journal file, keeping the cipher's state from one
// append to the next.
class journal_writer_t {
 public:
  // A new journal under key_text; start gives its first bytes.
  explicit journal_writer_t(const std::string& key_text);
  // The enciphered header of a journal following the entry whose payload
  // has the digest base.
  std::string start(const std::string& base);
  // The enciphered records, to be written right after the bytes this writer
  // gave before.
  std::string append(const std::vector<std::string>& bodies);
  // The same written to out, which holds size_of(bodies) bytes.
  void append_to(const std::vector<std::string>& bodies, char* out);
  static std::size_t size_of(const std::vector<std::string>& bodies);

 private:
  std::string encipher(const std::string& plain);
  gost_crypto_t cipher_;
  // The plain text of the records being appended, kept between appends.
  std::string plain_;
};

// A record's plain form: LENGTH DIGEST BODY.
std::string journal_record(const std::string& body);

// The header body for a base digest.
std::string journal_header(const std::string& base);

// Bound of a journal file read: far above what the writer lets a journal
// grow to before the entry is written whole again.
constexpr std::size_t max_journal_size = std::size_t(16) << 20;
