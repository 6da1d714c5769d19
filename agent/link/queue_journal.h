// Changes to the stored report queues, as the records of each queue entry's
// journal (agent/core/cache_journal.h). An entry holds a queue whole as its
// text archive; its journal holds, in order, what happened to the queue
// since, one record per change or per run of changes of one kind:
//
//   "A " ARCHIVE   reports added: the text archive of a queue of the same
//                  kind holding just them (the entry's own form); the stat
//                  queue appends them at its back in the archive's order,
//                  the conf queue files each under its id (replacing the one
//                  there), the jobx queue adds them
//   "R " NUMBER    stat queue: that many reports left its head (NUMBER >= 1)
//   "R " NUMBER    conf queue: the report under that id left
//   "R " ARCHIVE   jobx queue: the reports of the archive left, each matched
//                  by its contents (a set keeps no order that survives a
//                  restart)
//
// NUMBER is plain decimal: no sign, no leading zero, within its field's
// range. A record that does not match its queue (a removal of more reports
// than the queue holds, of an id it has not, of a report it lacks) could
// only come from damage, and ends the replay there.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "agent/link/report_cmds.h"

class cache_t;

std::string journal_added(const stat_queue_t& reports);
std::string journal_added(const conf_queue_t& reports);
std::string journal_added(const jobx_queue_t& reports);
std::string journal_left_head(std::size_t count);
std::string journal_left_id(unsigned int id);
std::string journal_left(const jobx_queue_t& reports);

// Applies one record to the queue; throws the archive's exception (derived
// from std::exception) for a record that does not read or does not match the
// queue, leaving the queue as it was.
void apply_journal_record(const std::string& record, stat_queue_t& queue);
void apply_journal_record(const std::string& record, conf_queue_t& queue);
void apply_journal_record(const std::string& record, jobx_queue_t& queue);

// How a stored queue loaded.
struct stored_queue_t {
  std::size_t entry_bytes = 0;
  std::size_t records = 0;
  // Records left unapplied from the first one that did not match.
  std::size_t refused = 0;
};

// The queue as stored under entry: the entry's archive, then its journal's
// records in order, up to the first one that does not apply. Throws what
// cache_t::load_journaled throws, and the archive's exception for an entry
// that does not read (the queue then stays as it was).
stored_queue_t load_stored_queue(cache_t& cache, const std::string& entry, stat_queue_t& queue);
stored_queue_t load_stored_queue(cache_t& cache, const std::string& entry, conf_queue_t& queue);
stored_queue_t load_stored_queue(cache_t& cache, const std::string& entry, jobx_queue_t& queue);

// The same on an entry's text and records already read.
stored_queue_t replay_stored_queue(const std::string& text, const std::vector<std::string>& records,
                                   stat_queue_t& queue);
stored_queue_t replay_stored_queue(const std::string& text, const std::vector<std::string>& records,
                                   conf_queue_t& queue);
stored_queue_t replay_stored_queue(const std::string& text, const std::vector<std::string>& records,
                                   jobx_queue_t& queue);
