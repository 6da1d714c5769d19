/*
 * Composes the commands the agent sends to the server. The factory functions at the end turn their
 * arguments into command objects; most gather the parameters in a line_t at once, and build()
 * later writes them out through cmd_builder. A few commands wait with part of their text until
 * build(), because it depends on the server's protocol version or on the current time, so the
 * version must be set on the command before build() is called. Commands also tell whether a reply
 * is wanted, which word it starts with, and which server word marks their kind as not tracked.
 */
#include "net2/proto/a2s_commands.h"

#include <boost/asio/deadline_timer.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/make_shared.hpp>

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kern/logger.h"
#include "kern/products.h"
#include "kern/quoting.h"
#include "kern/startup.h"
#include "net2/detail/log.h"
#include "net2/proto/cmd_builder.h"

namespace net2 {
namespace proto {
namespace a2s {
namespace commands {

namespace {

// A refusal of the builder names the command it refused.
template <class F>
request_queue composed(const char* word, F compose) {
  // Running out of memory passes through unchanged, so callers can still tell it from a refused
  // parameter. Its handler has to come first, since bad_alloc is itself a std::exception.
  try {
    return compose();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string(word) + ": " + e.what());
  }
}

// The parameters of one line, each written after one blank.
class line_t {
 public:
  // The adders return the line itself, so calls can be chained, and the order of the calls is the
  // order on the wire. Raw text goes out without quoting, so it must already have the form the
  // command needs.
  line_t& quoted(const std::string& s) { return add(s, quote_mode::quoted); }
  line_t& raw(const std::string& s) { return add(s, quote_mode::raw); }
  line_t& number(std::uint64_t v) { return add(std::to_string(v), quote_mode::raw); }
  line_t& flag(bool v) { return add(v ? "1" : "0", quote_mode::raw); }
  line_t& letter(char c) { return add(std::string(1, c), quote_mode::raw); }

  // Sized first, then composed in one request.
  request_queue finish(const char* word) const {
    // The false tells the builder that no body follows; commands with a body use append_to with a
    // builder of their own.
    return composed(word, [&] {
      cmd_builder b(word, false);
      b.reserve(size());
      append_to(b);
      return b.finish();
    });
  }
  std::size_t size() const {
    // Two bytes are counted besides the parameters, as in the reserve(2) of STOP, which has none.
    // One parameter with a param_size of 5 gives 2 + 1 + 5 = 8. The sum must follow append_to: a
    // change to what is written there has to be made here as well.
    std::size_t n = 2;
    for (const auto& p : params_) n += 1 + cmd_builder::param_size(p.first, p.second);
    return n;
  }
  void append_to(cmd_builder& b) const {
    for (const auto& p : params_) {
      b.append(' ');
      b.append(p.first, p.second);
    }
  }

 private:
  line_t& add(const std::string& s, quote_mode m) {
    params_.emplace_back(s, m);
    return *this;
  }
  // Holds the unquoted text with its mode; quoting happens only when the line is composed, so
  // building twice gives the same parameters.
  std::vector<std::pair<std::string, quote_mode> > params_;
};

// Major and minor are compared as separate numbers, not as a decimal: 2.18 is at least 2.7 because
// 18 >= 7, and 3.0 passes any 2.x test by its major number alone.
bool proto_ge(const async_cmd& c, int major, int minor) {
  return c.server_major > major || (c.server_major == major && c.server_minor >= minor);
}

std::string utc_stamp(timestamp_t t) { return t.str17(); }

// Requests and reports fixed at creation: word, line, reply word and
// not-tracked word.
class request_t : public async_cmd {
 public:
  // word and reply are kept as bare pointers, so they must outlive the command; the classes below
  // pass string literals.
  request_t(const char* word, const char* reply, line_t line) : word_(word), reply_(reply), line_(std::move(line)) {}
  request_queue build() const override { return line_.finish(word_); }
  bool wants_reply() const override { return true; }
  std::string expected_reply_word() const override { return reply_; }

 private:
  const char* word_;
  const char* reply_;
  line_t line_;
};

class get_config_t : public request_t {
 public:
  explicit get_config_t(unsigned app) : request_t("GETCONFIG", "CONFIG", line_t().number(app)), app(app) {}
  // A copy for whoever holds the command. The line already has the number as text, so changing app
  // later does not change what is sent.
  unsigned app;
};
class get_rights_t : public request_t {
 public:
  get_rights_t() : request_t("GETRIGHTS", "RIGHTS", line_t()) {}
};
class get_install_list_t : public request_t {
 public:
  get_install_list_t() : request_t("GETINSTALL", "INSTALLLIST", line_t()) {}
};
class get_schedule_t : public request_t {
 public:
  get_schedule_t() : request_t("GETMYSCHEDULE", "SCHEDULE", line_t()) {}
};

// A report with a completion callback and a line fixed at creation.
class report_t : public reported_async_cmd {
 public:
  // The not-tracked word is copied into a string, while word and reply stay pointers that must
  // outlive the report, as the literals of the factories do.
  report_t(const char* log_name, const callback_t& cb, const char* word, const char* reply,
           const std::string& not_tracked, line_t line)
      : reported_async_cmd(log_name, cb), word_(word), reply_(reply), not_tracked_(not_tracked),
        line_(std::move(line)) {}
  request_queue build() const override { return line_.finish(word_); }
  bool wants_reply() const override { return true; }
  std::string expected_reply_word() const override { return reply_; }
  std::string not_tracked_word() const override { return not_tracked_; }

 private:
  const char* word_;
  const char* reply_;
  std::string not_tracked_;
  line_t line_;
};

// Gives each report a type of its own that differs from the others only in its log name; words and
// line come from the factory functions below.
#define VX_REPORT_CLASS(name, log)                                                                     \
  class name : public report_t {                                                                       \
   public:                                                                                             \
    name(const callback_t& cb, const char* word, const char* reply, const std::string& nt, line_t l) \
        : report_t(log, cb, word, reply, nt, std::move(l)) {}                                          \
  };
VX_REPORT_CLASS(virus_t, "virus")
VX_REPORT_CLASS(statistics_t, "statistics")
VX_REPORT_CLASS(begin_t, "begin")
VX_REPORT_CLASS(end_t, "end")
VX_REPORT_CLASS(job_executed_t, "job_executed")
VX_REPORT_CLASS(save_config_t, "save_config")
VX_REPORT_CLASS(save_sknt_reg_t, "save_sknt_reg")
VX_REPORT_CLASS(environment_t, "environment")
#undef VX_REPORT_CLASS

// Reports without reply whose line is fixed at creation.
class notice_t : public async_cmd {
 public:
  // Both words are kept as pointers and need to outlive the command.
  notice_t(const char* word, const char* not_tracked, line_t line)
      : word_(word), not_tracked_(not_tracked), line_(std::move(line)) {}
  request_queue build() const override { return line_.finish(word_); }
  bool wants_reply() const override { return false; }
  std::string not_tracked_word() const override { return not_tracked_; }

 private:
  const char* word_;
  const char* not_tracked_;
  line_t line_;
};

class product_state_t : public async_cmd {
 public:
  product_state_t(const std::string& platform, const std::vector<a2s::product_state_t>& products, bool anf,
                  bool flag2, bool flag3)
      : platform(platform), products(products), anf(anf), flag2(flag2), flag3(flag3) {}
  request_queue build() const override {
    line_t l;
    // The two flags lead the line, and only servers from 2.18 on get them; for older ones the line
    // starts with the platform.
    if (proto_ge(*this, 2, 18)) l.flag(flag2).flag(flag3);
    l.quoted(platform);
    // Servers before 2.10 are not told about the two products named below; the rest of the list
    // still goes out in its order.
    const bool old = !proto_ge(*this, 2, 10);
    for (const a2s::product_state_t& p : products) {
      if (old && (p.name == "20-vxlagntd" || p.name == "10-vxlupgrade")) continue;
      l.number(p.revision).letter(p.state);
      // State 'S' leaves the attempted revision out, so an entry has three or four fields.
      // Revision 12 in state 'S' gives 12, S, name; in another state with 13 attempted it gives
      // 12, that letter, 13, name. A reader has to look at the letter to know which field follows.
      if (p.state != 'S') l.number(p.attempted_revision);
      l.quoted(p.name);
    }
    return l.finish(anf ? "ANF_STATE" : "PRODUCTSTATUS");
  }
  bool wants_reply() const override { return false; }

  std::string platform;
  std::vector<a2s::product_state_t> products;
  bool anf, flag2, flag3;
};

class c_start_t : public async_cmd {
 public:
  c_start_t(unsigned n1, child_type_t type, unsigned n2, const std::string& a, const std::string& b)
      : n1(n1), type(type), n2(n2), a(a), b(b) {}
  request_queue build() const override {
    const unsigned t = static_cast<unsigned>(type);
    // Servers before 2.7 know the child types up to 4 only.
    const unsigned sent = proto_ge(*this, 2, 7) || t <= 4 ? t : 4;
    // The time stamp is made here, so it tells when the command was built and not when it was
    // created.
    return line_t().quoted(utc_stamp(timestamp_t())).number(n1).number(sent).number(n2).quoted(a).quoted(b).finish(
        "CSTART");
  }
  bool wants_reply() const override { return false; }
  std::string not_tracked_word() const override { return "NORUN"; }

  unsigned n1;
  child_type_t type;
  unsigned n2;
  std::string a, b;
};

class q_file_t : public async_cmd {
 public:
  q_file_t(const std::string& a, const std::string& b) : a(a), b(b) {}
  request_queue build() const override {
    // The body ends at the first NUL of the text.
    const std::string body(b.c_str());
    return composed("QFILE", [&] {
      line_t l;
      l.raw(a);
      // Whether a body follows is decided by b, not by the cut text: a b that starts with a NUL
      // still announces a body, and an empty one is passed. Only an empty b gives a line without
      // body.
      cmd_builder builder("QFILE", !b.empty());
      builder.reserve(l.size());
      l.append_to(builder);
      if (!b.empty()) builder.body(body);
      return builder.finish();
    });
  }
  bool wants_reply() const override { return false; }

  std::string a, b;
};

// Ends the link by whichever comes first: the STOP line has been written, or the deadline has
// passed. The deadline runs from creation, so it also covers a command that waits and is never
// built. A written STOP does not stop the timer, only destruction cancels it, so disconnect may be
// called a second time and has to bear that.
class stop_t : public async_cmd {
 public:
  stop_t(boost::asio::io_service& io, const boost::function<void()>& disconnect, long deadline_microseconds)
      : timer_(io), disconnect_(disconnect) {
    timer_.expires_from_now(boost::posix_time::microseconds(deadline_microseconds));
    // The handler holds its own copy of the function and never touches the command, which may be
    // gone when it runs.
    const boost::function<void()> f = disconnect;
    timer_.async_wait([f](const boost::system::error_code& ec) {
      // A cancelled wait arrives here with an error and must not disconnect. A handler already
      // queued when the timer is cancelled still arrives without one and does disconnect.
      if (ec) return;
      KERN_LOG(LL_TRACE3, "[Client] Smart disconnect: Timeout occured, run disconnect function");
      f();
    });
  }
  ~stop_t() override {
    boost::system::error_code ignored;
    timer_.cancel(ignored);
  }
  request_queue build() const override {
    const boost::function<void()> f = disconnect_;
    // Called with false when the line was not written; the disconnect is then left to the timer,
    // as long as the command lives.
    cmd_builder b("STOP", false, [f](bool written) {
      if (!written) return;
      KERN_LOG(LL_TRACE3,
               "[Client] Smart disconnect: STOP command successfully sent, run disconnect function");
      f();
    });
    b.reserve(2);
    return b.finish();
  }
  bool wants_reply() const override { return false; }

 private:
  boost::asio::deadline_timer timer_;
  boost::function<void()> disconnect_;
};

// The callback is set only once the shared pointer owns the command: a
// command that never got that far must not report anything.
template <class T>
boost::shared_ptr<T> with_callback(T* raw, const callback_t& on_complete) {
  // If the shared pointer cannot be set up, boost deletes raw, whose callback is still empty at
  // that point. That is why the factories pass callback_t() to the constructors and hand the real
  // callback in here.
  boost::shared_ptr<T> p(raw);
  p->on_complete = on_complete;
  return p;
}

// The text is handed on as it is, without quoting here; a caller whose text needs quotes adds them
// first, as netinst_id does.
cmd_ptr notice(const char* word, const std::string& text, const char* not_tracked = "") {
  return cmd_ptr(new simple_async_cmd(word, text, not_tracked));
}

}  // namespace

cmd_ptr get_config(unsigned app) { return cmd_ptr(new get_config_t(app)); }
cmd_ptr get_rights() { return cmd_ptr(new get_rights_t()); }
cmd_ptr get_install_list() { return cmd_ptr(new get_install_list_t()); }
cmd_ptr get_schedule() { return cmd_ptr(new get_schedule_t()); }

cmd_ptr virus(const std::string& a, const std::string& b, unsigned n1, unsigned n2, unsigned n3, unsigned n4,
              const std::string& c, const std::string& d, const std::string& e, const std::string& f,
              const callback_t& on_complete) {
  // A server that does not track infections still gets scan errors, and
  // the reverse.
  const std::string nt =
      is_scan_error(static_cast<int>(n4), static_cast<int>(n1)) ? "NOSCANERROR" : "NOINFECTION";
  // The line carries n1 to n4 in order, although the test above takes n4 before n1; swapping them
  // in either place changes the meaning.
  line_t l;
  l.quoted(a).quoted(b).number(n1).number(n2).number(n3).number(n4).quoted(c).quoted(d).quoted(e).quoted(f);
  return with_callback(new virus_t(callback_t(), "VIRUS", "ACCEPTED", nt, std::move(l)), on_complete);
}

cmd_ptr statistics(const std::string& text, const callback_t& on_complete) {
  // The text may hold several parameters, already separated and quoted by the caller, for it goes
  // out raw after one blank.
  return with_callback(new statistics_t(callback_t(), "STATISTICS", "ACCEPTED", "", line_t().raw(text)), on_complete);
}

cmd_ptr begin(const std::string& a, const std::string& b, unsigned n1, const std::string& c, unsigned n2,
              unsigned n3, const callback_t& on_complete) {
  line_t l;
  l.quoted(a).quoted(b).number(n1).quoted(c).number(n2).number(n3);
  // BEGIN, END, CSTART and CEND share the word NORUN, so a server that does not track runs is
  // spared all four.
  return with_callback(new begin_t(callback_t(), "BEGIN", "ACCEPTED", "NORUN", std::move(l)), on_complete);
}

cmd_ptr end(const std::string& a, const std::string& b, unsigned n1, unsigned n2, const callback_t& on_complete) {
  line_t l;
  l.quoted(a).quoted(b).number(n1).number(n2);
  return with_callback(new end_t(callback_t(), "END", "ACCEPTED", "NORUN", std::move(l)), on_complete);
}

cmd_ptr job_executed(unsigned n, const std::string& a, const std::string& b, const std::string& c,
                     const callback_t& on_complete) {
  line_t l;
  l.number(n).quoted(a).quoted(b).quoted(c);
  // The reply word is empty here, though the command still wants a reply like the other reports.
  return with_callback(new job_executed_t(callback_t(), "JOBEXECUTED", "", "NOAJOBTRACK", std::move(l)), on_complete);
}

cmd_ptr save_config(unsigned id, const std::string& text, const callback_t& on_complete) {
  line_t l;
  // Only the number is formatted here; the text behind it is raw and must come ready for the line.
  l.number(id).raw(text);
  return with_callback(new save_config_t(callback_t(), "SAVECONFIG", "CONFIGACCEPTED", "", std::move(l)), on_complete);
}

cmd_ptr save_sknt_reg(const std::string& text, const callback_t& on_complete) {
  const d_uint32_t code = platform_t::base.code;
  // Both tests must hold for 's'. The code 0x02030080 passes them; 0x02030000 lacks bit 0x80 and
  // gives 'w'. The mask leaves out the top bit and bits 20 to 23, so 0x82F30080 gives 's' as well.
  const char letter = (code & 0x7F0F0000u) == 0x02030000u && (code & 0x80u) ? 's' : 'w';
  line_t l;
  l.letter(letter).quoted(text);
  return with_callback(new save_sknt_reg_t(callback_t(), "SAVESKNTREG", "CONFIGACCEPTED", "", std::move(l)), on_complete);
}

cmd_ptr environment(const std::string& a, const std::string& b, const callback_t& on_complete) {
  line_t l;
  // The first text goes out raw and has to be in line form already; only the second is quoted
  // here.
  l.raw(a).quoted(b);
  return with_callback(new environment_t(callback_t(), "ENVIRONMENT", "ENVIRONMENTACCEPTED", "NOENVIRONMENT", std::move(l)), on_complete);
}

cmd_ptr product_state(const std::string& platform, const std::vector<a2s::product_state_t>& products, bool anf,
                      bool flag2, bool flag3) {
  return cmd_ptr(new product_state_t(platform, products, anf, flag2, flag3));
}

cmd_ptr c_start(unsigned n1, child_type_t type, unsigned n2, const std::string& a, const std::string& b) {
  return cmd_ptr(new c_start_t(n1, type, n2, a, b));
}

cmd_ptr user_logon(const std::string& a, unsigned long n1, timestamp_t when, unsigned long n2,
                   const std::string& b, bool flag) {
  line_t l;
  // The flag is the last argument but the first parameter on the line. The stamp is the time
  // passed in, so a delay before sending does not shift it.
  l.flag(flag).quoted(a).number(n1).quoted(utc_stamp(when)).number(n2).quoted(b);
  return cmd_ptr(new notice_t("USERLOGON", "NOUSERLOGON", std::move(l)));
}

cmd_ptr iscan_state(const std::string& a, const std::string& b, const std::string& c) {
  line_t l;
  l.quoted(a).quoted(b).quoted(c);
  // Shares NOISCAN with iscan_stat below, so the two are sent or left out together.
  return cmd_ptr(new notice_t("ISCANSTATE", "NOISCAN", std::move(l)));
}

cmd_ptr iscan_stat(const std::string& a, const std::string& b) {
  line_t l;
  l.quoted(a).quoted(b);
  return cmd_ptr(new notice_t("ISCANSTAT", "NOISCAN", std::move(l)));
}

cmd_ptr deinstalled(const std::string& a, const std::string& b) {
  line_t l;
  l.quoted(a).quoted(b);
  return cmd_ptr(new notice_t("DEINSTALLED", "", std::move(l)));
}

cmd_ptr q_file(const std::string& a, const std::string& b) { return cmd_ptr(new q_file_t(a, b)); }

// The timer starts within this call, so the deadline also counts the time the command spends
// waiting to be sent. The io_service must outlive the command, which owns a timer on it.
cmd_ptr stop(boost::asio::io_service& io, const boost::function<void()>& disconnect, long deadline_microseconds) {
  return cmd_ptr(new stop_t(io, disconnect, deadline_microseconds));
}

cmd_ptr agent_status(const std::string& text) { return notice("AGENTSTATUS", text, "NOSTATUSTRACK"); }
// BASESTATUS and VIRUSBASES share one not-tracked word, so a server without that tracking gets
// neither.
cmd_ptr base_status(const std::string& text) { return notice("BASESTATUS", text, "NOVDBTRACK"); }
cmd_ptr virus_bases(const std::string& text) { return notice("VIRUSBASES", text, "NOVDBTRACK"); }
cmd_ptr installed(const std::string& text) { return notice("INSTALLED", text, "NOCOMPONENTS"); }
cmd_ptr modules(const std::string& text) { return notice("MODULES", text, "NOMODULES"); }
cmd_ptr c_end(unsigned n) { return notice("CEND", std::to_string(n), "NORUN"); }
// Without a third argument the not-tracked word is empty, so the command names no word by which a
// server could decline it.
cmd_ptr offline_done(const std::string& text) { return notice("OFFLINEDONE", text); }
cmd_ptr message_received(const std::string& text) { return notice("MESSAGERECEIVED", text); }
cmd_ptr environment_clean() { return notice("ENVIRONMENTCLEAN", std::string(), "NOENVIRONMENT"); }
cmd_ptr netinst_id_check(const std::string& text) { return notice("NETINSTIDCHECK", text); }
cmd_ptr netinst_id(const std::string& text) {
  std::string q;
  // The length is passed along with the pointer, so the text is not cut at a NUL.
  quote_string(reinterpret_cast<const unsigned char*>(text.data()), text.size(), q);
  return notice("NETINSTID", q);
}
cmd_ptr q_change(const std::string& text) { return notice("QCHANGE", text); }
cmd_ptr q_rescan_started(const std::string& text) { return notice("QRESCANSTARTED", text); }
cmd_ptr q_rescan_result(const std::string& text) { return notice("QRESCANRESULT", text); }
cmd_ptr q_rescan_finished(const std::string& text) { return notice("QRESCANFINISHED", text); }
cmd_ptr q_sync_check(unsigned long n) { return notice("QSYNCCHECK", std::to_string(n)); }
cmd_ptr q_cleanack(const std::string& text) { return notice("QCLEANACK", text); }
cmd_ptr q_restoreack(const std::string& text) { return notice("QRESTOREACK", text); }

// An empty clock makes now() fall back to a default timestamp_t; a given clock replaces it both
// for the line and for the samples.
boost::shared_ptr<time_sync> time_sync::create() { return create(clock_t()); }

boost::shared_ptr<time_sync> time_sync::create(const clock_t& clock) {
  return boost::shared_ptr<time_sync>(new time_sync(clock));
}

timestamp_t time_sync::now() const { return clock_ ? clock_() : timestamp_t(); }

request_queue time_sync::build() const {
  // The clock is read when the line is built, so time spent waiting before that is not taken for
  // travel time.
  return line_t().number(static_cast<std::uint64_t>(now().ticks())).finish("GETTIME");
}

void time_sync::add_sample(std::int64_t sent_ticks) {
  // The echoed time is the server's word: a wild one must not overflow.
  ++samples;
  // Half the round trip stands for one direction: sent at 400 and back at 1000 adds (1000 - 400) /
  // 2 = 300. The sum grows together with samples, so their quotient is the mean. If the clock was
  // set back in between, the difference is negative and lowers the sum.
  half_rtt_sum = saturating_add_ticks(half_rtt_sum, saturating_sub_ticks(now().ticks(), sent_ticks) / 2);
}

update_download::update_download(const std::string& product, unsigned long revision, int number,
                                 const std::vector<char>& request, const boost::shared_ptr<writer_iface>& writer,
                                 const callback_t& on_complete)
    : reported_async_cmd("update_download", on_complete), writer(writer), product(product), revision(revision),
      number(number), request(request) {}

boost::shared_ptr<update_download> update_download::create(const std::string& product, unsigned long revision,
                                                           int number, const std::vector<char>& request,
                                                           const boost::shared_ptr<writer_iface>& writer,
                                                           const callback_t& on_complete) {
  // The constructor gets an empty callback and with_callback sets the real one, as for the other
  // reports.
  return with_callback(new update_download(product, revision, number, request, writer, callback_t()), on_complete);
}

request_queue update_download::build() const {
  // Revision 7, number 1 and the request bytes "xy" give the body "7 1 xy". The request is
  // appended by its iterators, so NUL bytes in it are kept, unlike in the QFILE body.
  std::string body = std::to_string(revision) + ' ' + std::to_string(number) + ' ';
  body.append(request.begin(), request.end());
  return composed("ARQ_UPDATE", [&] {
    line_t l;
    l.quoted(product);
    // Only the product stands on the line; the true announces the body, which carries the numbers
    // and the request.
    cmd_builder b("ARQ_UPDATE", true);
    b.reserve(l.size());
    l.append_to(b);
    b.body(body);
    return b.finish();
  });
}

}  // namespace commands
}  // namespace a2s
}  // namespace proto
}  // namespace net2
