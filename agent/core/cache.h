// The agent's persistent state between runs: named entries, one encrypted
// file each in the cache directory.
#pragma once

#include <chrono>
#include <cstddef>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/core/cache_file.h"
#include "agent/core/subsystem.h"
#include "kern/amtypes.h"
#include "platform/paths.h"

class cache_t : public subsystem_base_t<cache_name> {
 public:
  // Removes every entry that came from the KS server (rights, schedules,
  // configurations); the reports queued for it stay.
  virtual void drop_server_data() = 0;
  // A missing entry is no error.
  virtual void drop(const std::string& name) = 0;
  virtual void load(const std::string& name, std::string& text) = 0;
  // Writes the entry whole; its journal, which followed the old content,
  // goes with it.
  virtual void store(const std::string& name, const std::string& text) = 0;
  // The same for a text that write makes as the entry is written (a
  // queue's archive), so that it is never held whole: write runs twice and
  // must make the same bytes each time (agent/core/cache_file.h). size is
  // then the text's size in bytes (0 when nothing was written: check-only
  // mode, or a new entry refused under root). This default makes the text
  // and stores it.
  virtual void store_from(const std::string& name, const payload_writer_t& write, std::size_t& size) {
    std::ostringstream out;
    write(out);
    if (!out) throw std::runtime_error("Failed to make the text of " + name);
    const std::string text = out.str();
    store(name, text);
    size = text.size();
  }

  // An entry's journal (agent/core/cache_journal.h): changes appended after
  // the entry was written whole, each durable on its own.

  // Loads the entry as load does, and the journal records that follow this
  // content of it, in order: none without a journal, or when the journal
  // followed an earlier content; the records before a damaged or cut-off
  // one when the journal was cut short.
  virtual void load_journaled(const std::string& name, std::string& text, std::vector<std::string>& records) {
    records.clear();
    load(name, text);
  }
  // Appends records to the journal of the entry this object wrote last with
  // store, and syncs them; size is then the journal's size in bytes. False,
  // with nothing written, when there is no such entry on disk (not stored by
  // this object since it was configured, replaced by another writer, or cut
  // or lengthened in place) or the journal cannot be written: the caller
  // then stores the entry whole.
  // Unless sync, the records are only written: they outlive the process
  // (the kernel has them), not a power loss, unless a synced append follows
  // (it syncs them too, and the journal's name when an unsynced append
  // created it). An unsynced append right after another append is a write
  // into room set aside in the file, mostly: it does not look for
  // another writer (another process holding the lock file, or one that
  // replaced the entry or its journal), so it may write to a journal
  // nothing reads any more and still return true. Only changes whose loss
  // costs a resend (removals) are appended so; synced appends, and an
  // unsynced one after append_check_appends of them or after
  // append_check_interval, look and lose as said above.
  virtual bool append(const std::string& name, const std::vector<std::string>& records, std::size_t& size,
                      bool sync = true) {
    (void)name;
    (void)records;
    (void)sync;
    size = 0;
    return false;
  }

  // An entry that did not load: its file (and journal) is renamed to
  // "<name>.aside-<UTC stamp>", which nothing reads or removes, so that an
  // operator can recover it, and one line names the entry, the reason and
  // the new name. The entry then counts as absent; the next store writes it
  // afresh.
  virtual void set_aside(const std::string& name, const std::string& reason) {
    (void)name;
    (void)reason;
  }

  static cache_t* create(agent_t& agent);
  // For tests: the default directory and whether the process counts as root.
  static cache_t* create(agent_t& agent, const std::string& default_dir, bool running_as_root);
};

// The bounds of unsynced appends that follow one another without looking
// for another writer (cache_t::append).
constexpr unsigned append_check_appends = 256;
constexpr std::chrono::milliseconds append_check_interval{50};

cache_t* create_cache(agent_t& agent);

// Entry name of one application's configuration: "44.conf".
std::string config_file_name(d_uint32_t app_id);
