// Encrypted cache-entry files: GOST 28147-89 CFB (zero synchro, key from the
// GOST R 34.11-94 digest of a key text) over the payload's MD5 hex digest
// followed by the payload.
#pragma once

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>

std::string gost_cfb_encrypt(const std::string& key_text, const std::string& plain);
std::string gost_cfb_decrypt(const std::string& key_text, const std::string& cipher);

// Replaces the file as a whole (temporary file, fsync, rename), mode 0600.
// The file is enciphered and written in pieces: besides the payload, a
// store holds only a piece's buffer.
void store_encrypted(const std::string& path, const std::string& key_text,
                     const std::string& payload);
// The same, giving the payload's MD5 hex digest that the file carries.
void store_encrypted(const std::string& path, const std::string& key_text,
                     const std::string& payload, std::string& digest);

// Writes a payload to the stream, the same bytes every time it is called.
typedef std::function<void(std::ostream& out)> payload_writer_t;
// The same, for a payload that write makes as it goes (a queue's archive),
// so that it is never held whole: write runs twice, once for the digest and
// the size, then again while the file is written. A second run that makes
// other bytes, or a writer that throws or leaves its stream failed, fails
// the store and leaves the old file as it was. size: the payload's bytes.
void store_encrypted(const std::string& path, const std::string& key_text, const payload_writer_t& write,
                     std::string& digest, std::size_t& size);

// Throws "Stored key digest mismatch" for a damaged file or a wrong key, and
// std::out_of_range ("Stored entry is empty", "Stored entry is cut short:
// ...") for a file shorter than the digest.
std::string load_encrypted(const std::string& path, const std::string& key_text);
// The same, giving the payload's MD5 hex digest that the file carries.
std::string load_encrypted(const std::string& path, const std::string& key_text, std::string& digest);
