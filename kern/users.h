// User and group names of ids, ids of names, and running a child program.
#pragma once

#include <sys/types.h>

#include <string>

#include "kern/amtypes.h"

class mutex_t;

namespace unxs_n {

// One cached entry per kind: the last id looked up and its name.
extern d_uint32_t unx_sec_uid;     // 4294967295 until the first lookup
extern std::string unx_sec_user;
extern d_uint32_t unx_sec_gid;
extern std::string unx_sec_group;
mutex_t& unx_sec_user_guard();
mutex_t& unx_sec_group_guard();

}  // namespace unxs_n

// Append the name of the id, or the id in decimal when it has no entry.
void user_name_of(uid_t uid, std::string& out);
void group_name_of(gid_t gid, std::string& out);
// The same through the one-entry caches.
void cached_user_name(uid_t uid, std::string& out);
void cached_group_name(gid_t gid, std::string& out);
// Appends "user:group".
void account_name(uid_t uid, gid_t gid, std::string& out);

// true and the id when the name has an entry; the id is untouched otherwise.
bool uid_of_name(const char* name, uid_t& uid);
bool gid_of_name(const char* name, gid_t& gid);

// Runs `path` (looked up on PATH when it has no slash) with the words of
// `args` (split at white space, no quoting) as its arguments.
// Asynchronous: the child's pid (not waited for). Synchronous: its exit
// status; -n when killed by signal n; -1 when killed by signal 9 (errno
// ENOENT), when stopped, or when fork or the wait failed (0 for ECHILD).
// A program that cannot be executed exits with 255.
int execute_command(const char* path, const char* args, bool synchronous);
