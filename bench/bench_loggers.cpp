// Lines per second through the descriptor logger and the file logger.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "kern/file_logger.h"
#include "kern/loggers.h"

namespace {

// Each benchmark fetches its logger from a function-local static and hands it to one shared loop,
// which logs the same text with a fresh number each time. The threads of a run therefore write
// through a single logger, so the four-thread figures show it under concurrent callers. The
// counter is shared by all the benchmarks and is not reset between runs.
std::atomic<unsigned> seq{0};

std::string temp_dir() {
  // mkdtemp fills in the X's in place, so this must be a writable array; the returned string
  // copies the name before the array goes away.
  char templ[] = "/tmp/benchlogXXXXXX";
  return mkdtemp(templ);
}

void log_lines(benchmark::State& state, if_logger_t& log) {
  for (auto _ : state) {
    // Distinct messages, so repeat suppression never kicks in.
    log.info("[Bench] request %u done in %d ms from %s", seq.fetch_add(1), 42, "127.0.0.1");
  }
  // Each thread reports its own iterations and the library sums them, so a four-thread rate covers
  // all four.
  state.SetItemsProcessed(state.iterations());
}

fd_logger_t* devnull_logger() {
  // Initialised once even if four threads arrive together, and never deleted, so it outlasts every
  // run.
  static fd_logger_t* log = new fd_logger_t(open("/dev/null", O_WRONLY | O_CLOEXEC));
  return log;
}

fd_logger_t* file_fd_logger() {
  static std::string dir = temp_dir();
  static fd_logger_t* log = new fd_logger_t(
      open((dir + "/fd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640));
  return log;
}

file_logger_t* plain_file_logger() {
  static std::string dir = temp_dir();
  // The path is built from dir, so dir must be initialised first. Rotation is set inside the
  // initialiser, so no thread gets the logger before it is configured.
  static file_logger_t* log = [] {
    file_logger_t* l = new file_logger_t();
    l->set_rotation((dir + "/plain.log").c_str(), "NONE");
    return l;
  }();
  return log;
}

file_logger_t* rotating_file_logger() {
  static std::string dir = temp_dir();
  static file_logger_t* log = [] {
    file_logger_t* l = new file_logger_t();
    l->set_rotation((dir + "/rot.log").c_str(), "3z,4m");
    return l;
  }();
  return log;
}

void BM_fd_logger_devnull(benchmark::State& state) { log_lines(state, *devnull_logger()); }
void BM_fd_logger_file(benchmark::State& state) { log_lines(state, *file_fd_logger()); }
void BM_file_logger_no_rotation(benchmark::State& state) { log_lines(state, *plain_file_logger()); }
void BM_file_logger_rotating_4m_gzip(benchmark::State& state) {
  log_lines(state, *rotating_file_logger());
}

}  // namespace

BENCHMARK(BM_fd_logger_devnull)->Threads(1)->Threads(4);
BENCHMARK(BM_fd_logger_file)->Threads(1)->Threads(4);
BENCHMARK(BM_file_logger_no_rotation)->Threads(1)->Threads(4);
BENCHMARK(BM_file_logger_rotating_4m_gzip)->Threads(1)->Threads(4);

BENCHMARK_MAIN();
