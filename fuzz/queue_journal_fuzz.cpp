// The journal of a stored report queue, as a crash, a power loss or a
// damaged disk can leave it. Three readings of every input:
//  - as the journal file's bytes: whatever reads is a header and records
//    that the writer, given them, turns into exactly the bytes they were
//    read from (the stream is deterministic), and the rest is counted as
//    dropped;
//  - as the deciphered stream (enciphered here first), the same;
//  - as records, split at "\n|\n", replayed on a small entry of each queue
//    kind: a record either applies, and then reads back to the very text
//    the writer would make for it, or is refused with an exception derived
//    from std::exception and leaves the queue as it was; the replay ends at
//    the first refused one.
#include <exception>
#include <string>
#include <vector>

#include "agent/core/cache_file.h"
#include "agent/core/cache_journal.h"
#include "agent/link/queue_journal.h"
#include "fuzz/fuzz_target.h"

namespace {

const char queue_journal_fuzz_key[] = "fuzzkey";

void queue_journal_fuzz_framing(const std::string& bytes) {
  const journal_content_t read = read_journal(queue_journal_fuzz_key, bytes);
  VX_FUZZ_CHECK(read.valid_bytes + read.dropped_bytes == bytes.size());
  if (!read.header) {
    VX_FUZZ_CHECK(read.records.empty() && read.valid_bytes == 0 && read.base.empty());
    return;
  }
  VX_FUZZ_CHECK(read.base.size() == 32);
  journal_writer_t writer(queue_journal_fuzz_key);
  std::string again = writer.start(read.base);
  again += writer.append(read.records);
  VX_FUZZ_CHECK(again == bytes.substr(0, read.valid_bytes));
}

template <class Queue>
std::string queue_journal_fuzz_text(const Queue& queue) {
  return queue_archive(queue);
}

// The writer's text for a record that applied.
std::string queue_journal_fuzz_rewrite(const std::string& record, const stat_queue_t&) {
  if (record[0] == 'R') return journal_left_head(std::stoull(record.substr(2)));
  stat_queue_t added;
  queue_from_archive(record.substr(2), added);
  return journal_added(added);
}

std::string queue_journal_fuzz_rewrite(const std::string& record, const conf_queue_t&) {
  if (record[0] == 'R') return journal_left_id(static_cast<unsigned int>(std::stoul(record.substr(2))));
  conf_queue_t added;
  queue_from_archive(record.substr(2), added);
  return journal_added(added);
}

// A set's archive follows the reports' addresses: only a set of at most one
// report has one text.
std::string queue_journal_fuzz_rewrite(const std::string& record, const jobx_queue_t&) {
  jobx_queue_t reports;
  queue_from_archive(record.substr(2), reports);
  if (reports.size() > 1) return record;
  return record[0] == 'R' ? journal_left(reports) : journal_added(reports);
}

template <class Queue>
void queue_journal_fuzz_replay(const Queue& base, const std::vector<std::string>& records) {
  Queue queue = base;
  std::size_t applied = 0;
  for (const std::string& r : records) {
    const std::string before = queue_journal_fuzz_text(queue);
    try {
      apply_journal_record(r, queue);
    } catch (const std::exception&) {
      VX_FUZZ_CHECK(queue_journal_fuzz_text(queue) == before);
      break;
    }
    ++applied;
    VX_FUZZ_CHECK(queue_journal_fuzz_rewrite(r, queue) == r);
  }
  // The replay of the whole list ends at the same record with the same
  // queue.
  Queue replayed;
  const stored_queue_t stored = replay_stored_queue(queue_journal_fuzz_text(base), records, replayed);
  VX_FUZZ_CHECK(stored.records == applied);
  VX_FUZZ_CHECK(stored.records + stored.refused == records.size());
  VX_FUZZ_CHECK(replayed.size() == queue.size());
}

stat_cmd_ptr queue_journal_fuzz_stat(const char* text) {
  stat_cmd_ptr r(new statistics_cmd_t(text));
  r->timestamp = "20240102030405006";
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  queue_journal_fuzz_framing(input);
  queue_journal_fuzz_framing(gost_cfb_encrypt(queue_journal_fuzz_key, input));

  std::vector<std::string> records;
  for (std::size_t at = 0;;) {
    const std::size_t sep = input.find("\n|\n", at);
    records.push_back(input.substr(at, sep == std::string::npos ? std::string::npos : sep - at));
    if (sep == std::string::npos) break;
    at = sep + 3;
  }
  static const stat_queue_t stat_base = {queue_journal_fuzz_stat("a"), queue_journal_fuzz_stat("b")};
  static const conf_queue_t conf_base = [] {
    app_config_t config;
    config["Key"] = "v";
    conf_cmd_ptr r(new conf_cmd_t(1, config));
    r->timestamp = "20240102030405006";
    return conf_queue_t{{1, r}};
  }();
  static const jobx_queue_t jobx_base = [] {
    jobx_cmd_ptr r(new jobx_cmd_t(true, "task", "done"));
    r->timestamp = "20240102030405006";
    return jobx_queue_t{r};
  }();
  queue_journal_fuzz_replay(stat_base, records);
  queue_journal_fuzz_replay(conf_base, records);
  queue_journal_fuzz_replay(jobx_base, records);
  return 0;
}
