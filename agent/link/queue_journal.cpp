/*
 * Writes changes to the three report queues as text records and rebuilds a queue from its stored
 * archive plus those records. Loading fetches an entry's text and records from the cache, parses
 * the archive into a fresh queue and applies the records in order, since each removal refers to
 * the state left by the records before it. A record that fails ends the replay but keeps what was
 * applied so far, whereas an unreadable archive throws and leaves the caller's queue alone.
 */
#include "agent/link/queue_journal.h"

#include <boost/archive/archive_exception.hpp>

#include <limits>

#include "agent/core/cache.h"

namespace {

[[noreturn]] void refused() {
  throw boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error);
}

// The record's word, and the rest after its blank.
bool split(const std::string& record, char word, std::string& rest) {
  // A failed match leaves rest untouched, so the callers can try the next word with the same
  // string.
  if (record.size() < 2 || record[0] != word || record[1] != ' ') return false;
  rest = record.substr(2);
  return true;
}

// Plain decimal up to max; 0 only when zero_ok.
unsigned long long positive(const std::string& text, unsigned long long max, bool zero_ok) {
  // Twenty digits are enough for the largest 64-bit value.
  if (text.empty() || text.size() > 20) refused();
  if (text == "0") {
    if (!zero_ok) refused();
    return 0;
  }
  if (text[0] == '0') refused();
  unsigned long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') refused();
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Tested before multiplying, so value cannot wrap: with max 4294967295 and value 429496729, a
    // next digit of 5 passes and 6 is refused.
    if (value > max / 10 || (value == max / 10 && digit > max % 10)) refused();
    value = value * 10 + digit;
  }
  return value;
}

// A damaged archive may hold empty pointers, which the loader drops later.
bool same_report(const jobx_cmd_ptr& a, const jobx_cmd_ptr& b) {
  if (!a || !b) return !a && !b;
  return a->timestamp == b->timestamp && a->ok == b->ok && a->task_id == b->task_id && a->message == b->message;
}

template <class Queue>
stored_queue_t replay(const std::string& text, const std::vector<std::string>& records, Queue& queue) {
  stored_queue_t out;
  out.entry_bytes = text.size();
  Queue read;
  // Outside the try block on purpose: without a readable base the records have nothing to apply
  // to, so the exception goes to the caller.
  queue_from_archive(text, read);
  for (const std::string& r : records) {
    try {
      apply_journal_record(r, read);
    } catch (const std::exception&) {
      // The failing record counts too: if the third of five fails, records is 2 and refused is 3.
      out.refused = records.size() - out.records;
      break;
    }
    ++out.records;
  }
  queue.swap(read);
  return out;
}

template <class Queue>
stored_queue_t load(cache_t& cache, const std::string& entry, Queue& queue) {
  std::string text;
  std::vector<std::string> records;
  cache.load_journaled(entry, text, records);
  return replay(text, records, queue);
}

}  // namespace

std::string journal_added(const stat_queue_t& reports) { return "A " + queue_archive(reports); }
std::string journal_added(const conf_queue_t& reports) { return "A " + queue_archive(reports); }
std::string journal_added(const jobx_queue_t& reports) { return "A " + queue_archive(reports); }
std::string journal_left_head(std::size_t count) { return "R " + std::to_string(count); }
// The record doesn't name its queue kind: "R 3" takes three reports off a stat queue but the
// report under id 3 from a conf queue.
std::string journal_left_id(unsigned int id) { return "R " + std::to_string(id); }
std::string journal_left(const jobx_queue_t& reports) { return "R " + queue_archive(reports); }

void apply_journal_record(const std::string& record, stat_queue_t& queue) {
  std::string rest;
  if (split(record, 'A', rest)) {
    stat_queue_t added;
    queue_from_archive(rest, added);
    queue.insert(queue.end(), added.begin(), added.end());
  } else if (split(record, 'R', rest)) {
    const unsigned long long count = positive(rest, std::numeric_limits<std::size_t>::max(), false);
    // Keeps the end of the erased range within the queue.
    if (count > queue.size()) refused();
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(count));
  } else {
    refused();
  }
}

void apply_journal_record(const std::string& record, conf_queue_t& queue) {
  std::string rest;
  if (split(record, 'A', rest)) {
    conf_queue_t added;
    queue_from_archive(rest, added);
    // Assignment, because a range insert would keep the older report under an id already present.
    for (const conf_queue_t::value_type& c : added) queue[c.first] = c.second;
  } else if (split(record, 'R', rest)) {
    const unsigned long long id = positive(rest, std::numeric_limits<unsigned int>::max(), true);
    if (queue.erase(static_cast<unsigned int>(id)) == 0) refused();
  } else {
    refused();
  }
}

void apply_journal_record(const std::string& record, jobx_queue_t& queue) {
  std::string rest;
  if (split(record, 'A', rest)) {
    jobx_queue_t added;
    queue_from_archive(rest, added);
    // The set orders by pointer, so a newly read report goes in even when its contents equal one
    // already there.
    queue.insert(added.begin(), added.end());
  } else if (split(record, 'R', rest)) {
    jobx_queue_t left;
    queue_from_archive(rest, left);
    // Every one must be there before any goes.
    jobx_queue_t kept = queue;
    // Each match is erased from the copy, so two equal reports in the record need two in the
    // queue.
    for (const jobx_cmd_ptr& l : left) {
      jobx_queue_t::iterator it = kept.begin();
      while (it != kept.end() && !same_report(*it, l)) ++it;
      if (it == kept.end()) refused();
      kept.erase(it);
    }
    queue.swap(kept);
  } else {
    refused();
  }
}

stored_queue_t replay_stored_queue(const std::string& text, const std::vector<std::string>& records,
                                   stat_queue_t& queue) {
  return replay(text, records, queue);
}
stored_queue_t replay_stored_queue(const std::string& text, const std::vector<std::string>& records,
                                   conf_queue_t& queue) {
  return replay(text, records, queue);
}
stored_queue_t replay_stored_queue(const std::string& text, const std::vector<std::string>& records,
                                   jobx_queue_t& queue) {
  return replay(text, records, queue);
}

stored_queue_t load_stored_queue(cache_t& cache, const std::string& entry, stat_queue_t& queue) {
  return load(cache, entry, queue);
}
stored_queue_t load_stored_queue(cache_t& cache, const std::string& entry, conf_queue_t& queue) {
  return load(cache, entry, queue);
}
stored_queue_t load_stored_queue(cache_t& cache, const std::string& entry, jobx_queue_t& queue) {
  return load(cache, entry, queue);
}
