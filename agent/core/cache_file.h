// Encrypted cache-entry files: GOST 28147-89 CFB (zero synchro, key from the
// GOST R 34.11-94 digest of a key text) over the payload's MD5 hex digest
// followed by the payload.
#pragma once

#include <string>

std::string gost_cfb_encrypt(const std::string& key_text, const std::string& plain);
std::string gost_cfb_decrypt(const std::string& key_text, const std::string& cipher);

// Replaces the file as a whole (temporary file, fsync, rename), mode 0600.
void store_encrypted(const std::string& path, const std::string& key_text,
                     const std::string& payload);
// The same, giving the payload's MD5 hex digest that the file carries.
void store_encrypted(const std::string& path, const std::string& key_text,
                     const std::string& payload, std::string& digest);
// Throws "Stored key digest mismatch" for a damaged file or a wrong key, and
// std::out_of_range for a file shorter than the digest.
std::string load_encrypted(const std::string& path, const std::string& key_text);
// The same, giving the payload's MD5 hex digest that the file carries.
std::string load_encrypted(const std::string& path, const std::string& key_text, std::string& digest);
