// Cache entries that hold one string in a text archive, the form the
// connector and the data holder share.
#pragma once

#include <string>

class cache_t;

// The string archived under name; every error (missing or unreadable entry,
// bad archive) reaches the caller, whose string is then unchanged.
void cache_load_archived(cache_t& cache, const std::string& name, std::string& out);
// Archives the string and stores it under name; errors reach the caller.
void cache_store_string(cache_t& cache, const std::string& name, const std::string& text);
