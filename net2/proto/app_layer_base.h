// The framework of the upper layers of the server link: every command that
// the layer below reports (header, body pieces, complete body) goes to one
// handler object chosen by its command word. Handler classes are written on
// cmd_handler_base and join their layer's vocabulary by an explicit
// register_handler() call from the program's start-up, so that a handler in
// a static library is never dropped by the linker.
//
//   class cmd_ping : public cmd_handler_base<cmd_ping, session_layer> {
//    public:
//     static constexpr const char* command_word = "PING";
//     void execute() { layer()->send_pong(access_tag()); }
//   };
//   ...
//   cmd_ping::register_handler();   // at start-up, before any layer exists
#pragma once

#include <boost/function.hpp>
#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <boost/optional.hpp>
#include <boost/range/iterator_range.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/weak_ptr.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kern/exceptions.h"
#include "net2/proto/cmd_parser.h"
#include "net2/proto/listeners.h"

namespace net2 {
namespace proto {

// Observer of a body transfer; both operations do nothing by default.
class progress_watcher_iface {
 public:
  // Bytes of the body received so far.
  virtual void set_received(unsigned long received) { (void)received; }
  // Bytes per second since the header arrived.
  virtual void set_rate(unsigned long rate) { (void)rate; }
  virtual ~progress_watcher_iface() {}
};

// The handler of the commands of one word.
class cmd_handler_iface {
 public:
  virtual void on_header(unsigned seq, const std::string& word, boost::optional<unsigned long> body_size,
                         const boost::iterator_range<char*>& params) = 0;
  virtual void on_body_piece(unsigned long announced_size, unsigned long received) = 0;
  // The handler takes the body over (the vectors are exchanged).
  virtual void on_all_arrived(std::vector<char>& body) = 0;
  virtual ~cmd_handler_iface() {}
};

// How the framework reaches the signals of the layer below. This form fits
// the text protocol layer; a lower layer with other names specialises it.
template <class Lower>
struct lower_layer_signals {
  static auto& header(Lower& l) { return l.header_signal; }
  static auto& body_piece(Lower& l) { return l.body_piece_signal; }
  static auto& all_arrived(Lower& l) { return l.all_arrived_signal; }
  static auto& disconnected(Lower& l) { return l.disconnected_signal; }
  static void violation(Lower& l, const char* text) { l.violation_signal(text); }
};

template <class Cmd, class Layer, bool IsUnknown>
class cmd_handler_base;

// Only from a catch handler of an error that left the handler of `word`: a
// text of the server's command that did not decode (a number, %-quoting,
// a rights text, settings the decoder refuses) is the server's fault, a
// protocol violation like any other, told to the server in place of the
// decoder's own text, which may quote a token that is never to be shown.
// Every other error, and any error that left one of the agent's listeners,
// goes on as it is: the connection is closed without VIOLATION.
[[noreturn]] inline void rethrow_undecoded_as_violation(const std::string& word) {
  if (is_listener_failure(std::current_exception())) throw;
  try {
    throw;
  } catch (const boost::bad_lexical_cast&) {
  } catch (const ::parse_exception_shell_t&) {
  } catch (const ::number_format_exception_shell_t&) {
  } catch (const ::quoted_format_exception_shell_t&) {
  } catch (const ::timestamp_format_exception_shell_t&) {
  }
  KERN_THROW(text_protocol_error_shell_t, "invalid parameters in %s command", loggable_line(word).c_str());
}

// Layer derives from this and from boost::enable_shared_from_this<Layer>,
// and is made by create_layer; Lower is the layer below, which Layer's
// constructor creates.
template <class Layer, class Lower>
class app_layer_base {
 public:
  // Operations of a layer that only its own command handlers may call take
  // this tag first; only the framework and the handler base can make one.
  class access_tag_t {
    friend class app_layer_base;
    template <class, class, bool>
    friend class cmd_handler_base;
    access_tag_t() {}
  };

  typedef boost::shared_ptr<cmd_handler_iface> (*handler_ctor_t)(Layer*);
  typedef std::unordered_map<std::string, handler_ctor_t> handler_ctors_t;
  // Whole seconds of a steady clock.
  typedef boost::function<std::int64_t()> seconds_clock_t;

  // The vocabulary of every layer of this class: filled at start-up, only
  // read afterwards.
  static handler_ctors_t& get_handler_ctors() {
    static handler_ctors_t ctors;
    return ctors;
  }
  // The handler of every word not in the vocabulary, if any.
  static handler_ctor_t& unknown_handler_ctor() {
    static handler_ctor_t ctor = nullptr;
    return ctor;
  }

  const boost::shared_ptr<Lower>& lower() const { return lower_layer_; }

  // The clock of the body transfer rates; tests put their own.
  void set_seconds_clock(const seconds_clock_t& clock) { clock_ = clock; }
  std::int64_t seconds_now() const {
    if (clock_) return clock_();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // Commands in progress (more than one while an injected command runs).
  std::size_t handlers_in_progress() const { return handler_stack_.size(); }

  // Called by the lower layer's signals, on the connection's strand.
  void on_header_arrived(unsigned seq, const std::string& word, boost::optional<unsigned long> body_size,
                         const boost::iterator_range<char*>& params) {
    forget_listener_failure();
    boost::shared_ptr<cmd_handler_iface> h = select_handler(word);
    handler_stack_.push_back(h);
    try {
      h->on_header(seq, word, body_size, params);
    } catch (...) {
      pop(h);
      rethrow_undecoded_as_violation(word);
    }
  }

  void on_body_piece_arrived(unsigned long announced_size, unsigned long received) {
    // None after a header whose handler failed.
    if (handler_stack_.empty()) return;
    boost::shared_ptr<cmd_handler_iface> h = handler_stack_.back();
    try {
      h->on_body_piece(announced_size, received);
    } catch (...) {
      pop(h);
      throw;
    }
  }

  void on_all_arrived(unsigned, const std::string& word, boost::optional<unsigned long>,
                      const boost::iterator_range<char*>&, std::vector<char>& body) {
    if (handler_stack_.empty()) return;
    forget_listener_failure();
    // Held for the call: a disconnect from inside the command's action
    // empties the stack while the handler still runs.
    boost::shared_ptr<cmd_handler_iface> h = handler_stack_.back();
    struct pop_guard_t {
      app_layer_base* self;
      const boost::shared_ptr<cmd_handler_iface>& handler;
      ~pop_guard_t() { self->pop(handler); }
    } guard{this, h};
    try {
      h->on_all_arrived(body);
    } catch (...) {
      rethrow_undecoded_as_violation(word);
    }
  }

  void on_disconnected() { handler_stack_.clear(); }

 protected:
  explicit app_layer_base(const boost::shared_ptr<Lower>& lower) : lower_layer_(lower), reuse_handlers(true) {}
  virtual ~app_layer_base() {
    for (boost::signals2::connection& c : connections_) c.disconnect();
    handler_cache.clear();
    handler_stack_.clear();
  }

  // Makes a layer owned by a shared pointer and hooks it to the layer
  // below. Layer's constructor must be reachable from here.
  template <class... A>
  static boost::shared_ptr<Layer> create_layer(A&&... args) {
    boost::shared_ptr<Layer> l(new Layer(std::forward<A>(args)...));
    l->postconstruct();
    return l;
  }

  // The framework's slots come first on each signal, so on a disconnect the
  // handlers are gone before the layer's own slot runs. They hold the layer
  // weakly and keep it alive for the call: a layer released by its owner on
  // another thread is never entered half destroyed.
  void postconstruct() {
    typedef lower_layer_signals<Lower> sig;
    Lower& lo = *lower_layer_;
    const boost::weak_ptr<Layer> self = static_cast<Layer*>(this)->shared_from_this();
    connections_.push_back(sig::header(lo).connect([self](unsigned seq, const std::string& word,
                                                          boost::optional<unsigned long> size,
                                                          const boost::iterator_range<char*>& params) {
      if (const boost::shared_ptr<Layer> l = self.lock()) l->on_header_arrived(seq, word, size, params);
    }));
    connections_.push_back(sig::body_piece(lo).connect([self](unsigned long announced, unsigned long received) {
      if (const boost::shared_ptr<Layer> l = self.lock()) l->on_body_piece_arrived(announced, received);
    }));
    connections_.push_back(sig::all_arrived(lo).connect(
        [self](unsigned seq, const std::string& word, boost::optional<unsigned long> size,
               const boost::iterator_range<char*>& params, std::vector<char>& body) {
          if (const boost::shared_ptr<Layer> l = self.lock()) l->on_all_arrived(seq, word, size, params, body);
        }));
    connections_.push_back(sig::disconnected(lo).connect([self] {
      if (const boost::shared_ptr<Layer> l = self.lock()) l->on_disconnected();
    }));
    if (reuse_handlers) {
      handler_cache.clear();
      for (const typename handler_ctors_t::value_type& kv : get_handler_ctors())
        handler_cache[kv.first] = kv.second(static_cast<Layer*>(this));
    }
    derived_postconstruct();
  }

  // Where a layer connects its own slots.
  virtual void derived_postconstruct() {}

  boost::shared_ptr<Lower> lower_layer_;
  // A registered word's handler is made once and serves every later command
  // of that word.
  bool reuse_handlers;
  std::vector<boost::shared_ptr<cmd_handler_iface> > handler_stack_;
  std::unordered_map<std::string, boost::shared_ptr<cmd_handler_iface> > handler_cache;

 private:
  // Serves a word that nothing handles: reports it as a violation.
  class dummy_cmd_handler : public cmd_handler_iface {
   public:
    explicit dummy_cmd_handler(const boost::shared_ptr<Lower>& lower) : lower_(lower) {}
    void on_header(unsigned, const std::string& word, boost::optional<unsigned long>,
                   const boost::iterator_range<char*>&) override {
      word_ = word;
    }
    void on_body_piece(unsigned long, unsigned long) override {}
    void on_all_arrived(std::vector<char>&) override {
      const std::string text = "unknown command " + loggable_line(word_);
      lower_layer_signals<Lower>::violation(*lower_, text.c_str());
    }

   private:
    boost::shared_ptr<Lower> lower_;
    std::string word_;
  };

  boost::shared_ptr<cmd_handler_iface> select_handler(const std::string& word) {
    Layer* self = static_cast<Layer*>(this);
    const typename handler_ctors_t::const_iterator ctor = get_handler_ctors().find(word);
    if (ctor == get_handler_ctors().end()) {
      if (unknown_handler_ctor()) return unknown_handler_ctor()(self);
      return boost::shared_ptr<cmd_handler_iface>(new dummy_cmd_handler(lower_layer_));
    }
    if (!reuse_handlers) return ctor->second(self);
    boost::shared_ptr<cmd_handler_iface>& kept = handler_cache[word];
    if (!kept) kept = ctor->second(self);
    return kept;
  }

  // Takes the given handler off the top; a disconnect may have emptied the
  // stack already.
  void pop(const boost::shared_ptr<cmd_handler_iface>& h) {
    if (!handler_stack_.empty() && handler_stack_.back() == h) handler_stack_.pop_back();
  }

  std::vector<boost::signals2::connection> connections_;
  seconds_clock_t clock_;
};

// Base of the handler of one command word (IsUnknown: of every word the
// vocabulary lacks). Cmd provides execute() and, unless IsUnknown, the
// constant command_word.
template <class Cmd, class Layer, bool IsUnknown = false>
class cmd_handler_base : public cmd_handler_iface {
 public:
  static boost::shared_ptr<cmd_handler_iface> create(Layer* layer) {
    Cmd* c = new Cmd();
    c->layer_ = layer;
    return boost::shared_ptr<cmd_handler_iface>(c);
  }

  // Adds Cmd to its layer's vocabulary; call once from the start-up, before
  // the first layer is made (repeated calls change nothing).
  static void register_handler() {
    static bool done = false;
    if (done) return;
    done = true;
    if constexpr (IsUnknown)
      Layer::unknown_handler_ctor() = &create;
    else
      Layer::get_handler_ctors()[Cmd::command_word] = &create;
  }

  void on_header(unsigned seq, const std::string& word, boost::optional<unsigned long> body_size,
                 const boost::iterator_range<char*>& params) override {
    store_header(seq, word, body_size, params);
  }

  void on_body_piece(unsigned long announced_size, unsigned long received) override {
    (void)announced_size;
    notify_watchers(received, rate_of(received));
  }

  void on_all_arrived(std::vector<char>& body) override {
    body_.swap(body);
    // The handler serves every later command of its word: a body kept past
    // its command would hold its memory until the next one.
    struct release_t {
      std::vector<char>& body;
      ~release_t() { std::vector<char>().swap(body); }
    } release{body_};
    static_cast<Cmd*>(this)->execute();
  }

  void add_progress_watcher(const boost::shared_ptr<progress_watcher_iface>& watcher) {
    watchers_.push_back(watcher);
  }

 protected:
  cmd_handler_base() : seq_(0), layer_(nullptr) {}

  Layer* layer() const { return layer_; }
  typename Layer::access_tag_t access_tag() const { return typename Layer::access_tag_t(); }

  void store_header(unsigned seq, const std::string& word, boost::optional<unsigned long> body_size,
                    const boost::iterator_range<char*>& params) {
    seq_ = seq;
    if constexpr (IsUnknown) word_ = word;
    (void)word;
    body_size_ = body_size;
    params_ = params;
    if (body_size) start_time_ = layer_->seconds_now();
  }

  // Bytes received per whole second since the header; 0 within its second.
  unsigned long rate_of(unsigned long received) const {
    if (!start_time_) return 0;
    const std::int64_t elapsed = layer_->seconds_now() - *start_time_;
    return elapsed > 0 ? static_cast<unsigned long>(received / static_cast<std::uint64_t>(elapsed)) : 0;
  }

  void notify_watchers(unsigned long received, unsigned long rate) {
    for (const boost::shared_ptr<progress_watcher_iface>& w : watchers_) {
      w->set_received(received);
      w->set_rate(rate);
    }
  }

  unsigned seq_;
  // Only kept by the handler of unknown words.
  std::string word_;
  boost::optional<unsigned long> body_size_;
  // Into the lower layer's header buffer: valid until the command's
  // on_all_arrived has returned.
  boost::iterator_range<char*> params_;
  std::vector<char> body_;
  std::vector<boost::shared_ptr<progress_watcher_iface> > watchers_;
  Layer* layer_;
  // When the header of a command with a body arrived (whole seconds).
  boost::optional<std::int64_t> start_time_;
};

}  // namespace proto
}  // namespace net2
