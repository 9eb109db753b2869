#pragma once
// Operations of our own on Asio's epoll reactor, for what Asio's socket
// operations do not offer: a receive that tells the reactor it emptied the
// socket (read_some.hpp), an accept and a connect that leave the socket
// cheaper to use (new_socket.hpp), a wait for readiness that its owner
// holds instead of allocating one (ReadinessWait). And what the reactor
// knows of a socket that Asio keeps to itself: whether a readiness event
// came since a read emptied it.
//
// An operation is an Action (what one try does) run by the reactor the way
// Asio's own operations are: tried at once unless the reactor holds the
// socket as drained, else when the socket is ready. An Action has
//   reactor_op::status operator()(error_code& ec)   one try, without waiting
//   T Result() const                                what the handler gets after ec
//                                                   (optional: without it, ec alone)
//
// Thread contract: an operation (a ReadinessWait too) is started on the
// thread that runs the io_context of the object it works on. What reads or
// changes the reactor's state of a socket (ReadinessSince, SawEmpty,
// FirstReadWaits, an operation's start and its tries) runs on that thread
// too, or on the thread that will run it before it first has; AdoptDescriptor
// on any thread, before the socket is used. Builds with assertions on, and
// the sanitizer builds, check this at every such call (ThreadCheck): the
// reactor's mark is read and written without its lock.
//
// All of it uses the reactor's operation interface and members that Asio
// keeps in its detail namespace: the project pins Asio's version, and the
// check below fails the build on another one. Built with AGENT_PLAIN_ASIO,
// none of it is used: the reads, the accept, the connect and the wait are
// Asio's own calls, and what the reactor knows is answered as the least it
// could know ("maybe ready"), so that the suite can be run against Asio's
// own behaviour.

#if defined(AGENT_PLAIN_ASIO)

#include <utility>

#include <boost/asio/ip/tcp.hpp>

namespace platform::http::reactor {

using Tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// Whether the operations of this header are in use: false, Asio's own are.
inline constexpr bool kOwnOps = false;

// Asio's async_wait, with the interface of the reactor's own below: the
// wait allocates its operation, and its handler, destroyed unrun while the
// io_context is being destroyed, reports that as running false.
class ReadinessWait {
 public:
  using Done = void (*)(ReadinessWait& wait, const error_code& ec, bool running);
  explicit ReadinessWait(Done done) : done_(done) {}
  ReadinessWait(const ReadinessWait&) = delete;
  ReadinessWait& operator=(const ReadinessWait&) = delete;
  ~ReadinessWait() = default;

  void Start(Tcp::socket& socket) { socket.async_wait(Tcp::socket::wait_read, Pending(this)); }

 private:
  class Pending {
   public:
    explicit Pending(ReadinessWait* w) : w_(w) {}
    Pending(Pending&& other) noexcept : w_(std::exchange(other.w_, nullptr)) {}
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    Pending& operator=(Pending&&) = delete;
    ~Pending() {
      if (w_ != nullptr) {
        w_->done_(*w_, boost::asio::error::operation_aborted, false);
      }
    }
    void operator()(const error_code& ec) {
      auto* w = std::exchange(w_, nullptr);
      w->done_(*w, ec, true);
    }

   private:
    ReadinessWait* w_;
  };

  Done done_;
};

// Nothing is known: the socket may be ready.
inline bool ReadinessSince(Tcp::socket& /*socket*/) { return true; }

}  // namespace platform::http::reactor

#else

#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactive_socket_service.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/version.hpp>

#if defined(BOOST_ASIO_HAS_IOCP) || defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) || \
    !defined(BOOST_ASIO_HAS_EPOLL)
#error "reactor_ops.hpp is written for Asio's epoll reactor"
#endif
static_assert(BOOST_ASIO_VERSION == 102600,
              "reactor_ops.hpp reaches into Asio 1.26 (Boost 1.81): check it anew");

namespace platform::http::reactor {

namespace ad = boost::asio::detail;
using Tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using Status = ad::reactor_op::status;  // what one try of an action comes to

// Whether the operations of this header are in use (see AGENT_PLAIN_ASIO).
inline constexpr bool kOwnOps = true;

#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define AGENT_REACTOR_THREAD_CHECKS 1
#else
#define AGENT_REACTOR_THREAD_CHECKS 0
#endif

// The thread that may touch the reactor's state of one io_context's
// sockets: the first one seen running it. Only made by the checks.
class OwnerThread final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;  // NOLINT(readability-identifier-naming): Asio's
  explicit OwnerThread(boost::asio::execution_context& ctx) : service(ctx) {}
  std::atomic<std::thread::id> owner;

 private:
  void shutdown() override {}
};

// Checks, where checks are built, that the calling thread may touch the
// reactor's state of object's sockets: it runs object's io_context (and is
// the only one seen doing so), or it runs no io_context and is the one that
// ran or will run this one (a test's set-up between two runs). A call from
// the thread of another io_context, or from a second thread while the
// io_context has its own, aborts with what was called. Free otherwise.
class ThreadCheck {
 public:
  template <class Object>
  explicit ThreadCheck([[maybe_unused]] Object& object) {
#if AGENT_REACTOR_THREAD_CHECKS
    auto& ctx = boost::asio::query(object.get_executor(), boost::asio::execution::context);
    scheduler_ = &boost::asio::use_service<ad::scheduler>(ctx);
    owner_ = &boost::asio::use_service<OwnerThread>(ctx);
#endif
  }

  void operator()([[maybe_unused]] const char* what) const {
#if AGENT_REACTOR_THREAD_CHECKS
    const auto self = std::this_thread::get_id();
    std::thread::id owner;
    if (scheduler_->can_dispatch()) {
      if (owner_->owner.compare_exchange_strong(owner, self) || owner == self) {
        return;
      }
      fail(what, "a second thread runs the socket's io_context");
    }
    if (ad::thread_context::top_of_thread_call_stack() != nullptr) {
      fail(what, "called on the thread of another io_context");
    }
    owner = owner_->owner.load();
    if (owner != std::thread::id() && owner != self) {
      fail(what, "called off the thread that runs the socket's io_context");
    }
#endif
  }

 private:
#if AGENT_REACTOR_THREAD_CHECKS
  [[noreturn]] static void fail(const char* what, const char* why) {
    std::fprintf(stderr, "reactor_ops: %s: %s\n", what, why);
    std::abort();
  }

  ad::scheduler* scheduler_;
  OwnerThread* owner_;
#endif
};
static_assert(AGENT_REACTOR_THREAD_CHECKS || std::is_empty_v<ThreadCheck>, "the checks cost nothing unbuilt");

template <class Action, class Handler, class IoExecutor>
class Op : public ad::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(Op);

  Op(Action action, Handler& handler, const IoExecutor& ioEx)
      : reactor_op(error_code(), &Op::perform, &Op::complete),
        action_(std::move(action)),
        handler_(std::move(handler)),
        work_(handler_, ioEx) {}

  static status perform(reactor_op* base) {
    auto* o = static_cast<Op*>(base);
    return o->action_(o->ec_);
  }

 private:
  static void complete(void* owner, ad::operation* base, const error_code& /*ec*/, std::size_t /*n*/) {
    // As Asio's own operations do: the handler leaves the operation's
    // memory before that memory is freed, and is called only if the
    // scheduler still runs (owner is null when it is being destroyed).
    auto* o = static_cast<Op*>(base);
    ptr p = {std::addressof(o->handler_), o, o};
    ad::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    if constexpr (kHasResult) {
      finish(owner, p, w,
             ad::binder2<Handler, error_code, decltype(o->action_.Result())>(o->handler_, o->ec_,
                                                                             o->action_.Result()));
    } else {
      finish(owner, p, w, ad::binder1<Handler, error_code>(o->handler_, o->ec_));
    }
  }

  template <class Binder>
  static void finish(void* owner, ptr& p, ad::handler_work<Handler, IoExecutor>& w, Binder handler) {
    p.h = std::addressof(handler.handler_);
    p.reset();
    if (owner != nullptr) {
      ad::fenced_block b(ad::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

  static constexpr bool kHasResult = requires(const Action& a) { a.Result(); };

  Action action_;
  Handler handler_;
  ad::handler_work<Handler, IoExecutor> work_;
};

// Asio keeps private what these operations need: the implementation
// behind a socket and an acceptor (the descriptor, its reactor state, the
// protocol), and per socket in the reactor whether a read may find
// something (the mark: set by every readiness event it handles, data, the
// end of the stream or an error; cleared by a read of its own that reports
// it emptied the socket; a read is tried before it waits only while it is
// set) and the events harvested from the kernel but not yet handled. An
// explicit instantiation may name a private member and hands the pointer to
// it out through a friend. Only the thread that runs the socket's
// io_context touches the reactor's state (each io_context has one thread).
template <class Tag, typename Tag::Type Pointer>
struct Expose {
  friend typename Tag::Type Member(Tag) { return Pointer; }
};
using IoImpl = ad::io_object_impl<ad::reactive_socket_service<Tcp>, boost::asio::any_io_executor>;
using SocketState = ad::epoll_reactor::descriptor_state;
struct SocketImpl {
  using Type = IoImpl boost::asio::basic_socket<Tcp>::*;
  friend Type Member(SocketImpl);
};
struct AcceptorImpl {
  using Type = IoImpl boost::asio::basic_socket_acceptor<Tcp>::*;
  friend Type Member(AcceptorImpl);
};
struct SpeculativeMark {
  using Type = bool (SocketState::*)[ad::epoll_reactor::max_ops];
  friend Type Member(SpeculativeMark);
};
struct PendingEvents {
  using Type = unsigned int ad::scheduler_operation::*;
  friend Type Member(PendingEvents);
};
template struct Expose<SocketImpl, &boost::asio::basic_socket<Tcp>::impl_>;
template struct Expose<AcceptorImpl, &boost::asio::basic_socket_acceptor<Tcp>::impl_>;
template struct Expose<SpeculativeMark, &SocketState::try_speculative_>;
template struct Expose<PendingEvents, &ad::scheduler_operation::task_result_>;

inline IoImpl& IoOf(Tcp::socket& socket) { return socket.*Member(SocketImpl{}); }
inline IoImpl& IoOf(Tcp::acceptor& acceptor) { return acceptor.*Member(AcceptorImpl{}); }

inline bool& ReadMark(SocketState& state) {
  return (state.*Member(SpeculativeMark{}))[ad::epoll_reactor::read_op];
}

inline SocketState* StateOf(Tcp::socket& socket) { return IoOf(socket).get_implementation().reactor_data_; }
inline SocketState* StateOf(Tcp::acceptor& acceptor) {
  return IoOf(acceptor).get_implementation().reactor_data_;
}

// A read of ours has just found the socket empty: nothing left after the
// bytes it took, or nothing at all (for a listening socket: no connection
// waiting). The reactor learns what a read of its own would teach it (the
// mark is cleared), and more: readiness it has harvested but not yet
// handled announced bytes this read took or found gone, so it is dropped.
// Handled later, it would set the mark again and make the next read or
// peek of the socket try in vain. Whatever arrives after the read raises
// an event of its own; a harvested error or hang-up stays.
inline void SawEmpty(SocketState* state, const ThreadCheck& check) {
  check("SawEmpty");
  if (state == nullptr) {
    return;
  }
  ReadMark(*state) = false;
  // descriptor_state derives privately from scheduler_operation, which a
  // C-style cast may still convert to.
  auto& op = (ad::scheduler_operation&)*state;  // NOLINT: the base is private
  op.*Member(PendingEvents{}) &= ~static_cast<unsigned int>(EPOLLIN);
}

// How an operation begins.
enum class Begin {
  kReactor,   // as the reactor decides: a try unless it holds the socket as drained
  kTryHere,   // one try here, whatever the reactor's mark; then as kReactor
  kComplete,  // completes at once without a try (nothing to do)
  kWrite,     // no try: the action is for when the socket turns writable (a connect)
};

// The service's start_op, which is protected; never made.
struct Service : ad::reactive_socket_service<Tcp> {
  // Starts an operation on object (a Tcp::socket or Tcp::acceptor) for
  // handler.
  template <class Object, class Action, class Handler>
  static void Start(Object& object, Action action, Handler&& handler, Begin begin) {
    using Op = reactor::Op<Action, std::decay_t<Handler>, typename Object::executor_type>;
    ThreadCheck{object}("an operation's start");
    auto& io = IoOf(object);
    auto& service = io.get_service();
    auto& impl = io.get_implementation();
    const int type = begin == Begin::kWrite ? ad::reactor::write_op : ad::reactor::read_op;

    const bool isContinuation = boost_asio_handler_cont_helpers::is_continuation(handler);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
    p.p = new (p.v) Op(std::move(action), handler, io.get_executor());
    if (slot.is_connected()) {
      // Rare (an operation bound to a cancellation signal): the service
      // registry is searched, under its lock, for the reactor.
      auto& r = boost::asio::use_service<ad::reactor>(
          boost::asio::query(io.get_executor(), boost::asio::execution::context));
      p.p->cancellation_key_ = &slot.template emplace<Service::reactor_op_cancellation>(
          &r, &impl.reactor_data_, impl.socket_, type);
    }
    const bool done = begin == Begin::kComplete ||
                      (begin == Begin::kTryHere && Op::perform(p.p) != ad::reactor_op::not_done);
    (service.*(&Service::start_op))(impl, type, p.p, isContinuation, begin != Begin::kWrite, done);
    p.v = p.p = nullptr;
  }

  // Starts op, which waits for the socket to turn readable and never tries
  // before it is.
  static void StartWait(Tcp::socket& socket, ad::reactor_op* op) {
    ThreadCheck{socket}("ReadinessWait::Start");
    auto& io = IoOf(socket);
    (io.get_service().*(&Service::start_op))(io.get_implementation(), ad::reactor::read_op, op,
                                             /*is_continuation=*/false, /*is_non_blocking=*/false,
                                             /*noop=*/false);
  }
};

// A wait for a socket to turn readable that lives inside its owner, where
// Asio's async_wait allocates an operation (with a handler and an executor)
// for every wait: for objects that wait long and in numbers, parked
// connections. The owner derives from it, starts at most one wait at a
// time, and is not destroyed while one is pending: closing the socket ends
// it with operation_aborted. done runs on the socket's thread with the
// outcome; or with running false while the io_context is being destroyed
// with the wait pending, when the owner may only clean up.
class ReadinessWait : private ad::reactor_op {
 public:
  using Done = void (*)(ReadinessWait& wait, const error_code& ec, bool running);
  explicit ReadinessWait(Done done)
      : reactor_op(error_code(), &ReadinessWait::perform, &ReadinessWait::complete), done_(done) {}
  ReadinessWait(const ReadinessWait&) = delete;
  ReadinessWait& operator=(const ReadinessWait&) = delete;
  ~ReadinessWait() = default;

  // Never tried at once: the wait ends with the socket's next readiness
  // event (or its error or hang-up), as Asio's async_wait does.
  void Start(Tcp::socket& socket) { Service::StartWait(socket, this); }

 private:
  static status perform(reactor_op* /*base*/) { return done; }
  static void complete(void* owner, ad::operation* base, const error_code& /*ec*/, std::size_t /*n*/) {
    auto* w = static_cast<ReadinessWait*>(static_cast<reactor_op*>(base));
    const error_code ec = std::exchange(w->ec_, error_code());
    w->done_(*w, ec, owner != nullptr);
  }

  Done done_;
};

// Whether the reactor has seen the socket ready to read since a read of
// ours reported that it left the socket empty (ReadSome's drained flag):
// its mark. Only what the reactor has harvested counts: an event still
// queued in the kernel is not seen, so "false" means "nothing yet", never
// "nothing ever". A reset that came together with the bytes that read took
// raised no event of its own either.
inline bool ReadinessSince(Tcp::socket& socket) {
  ThreadCheck{socket}("ReadinessSince");
  auto* state = StateOf(socket);
  return state == nullptr || ReadMark(*state);
}

// Makes fd, a new TCP socket of protocol, already non-blocking and
// close-on-exec, the socket's own: registered with the reactor once, and
// known to Asio as non-blocking (no ioctl before its first operation) and
// as no duplicate of another descriptor (closing it needs no explicit
// removal from the reactor). The socket must be closed. On failure fd is
// closed.
inline error_code AdoptDescriptor(Tcp::socket& socket, const Tcp& protocol, int fd) {
  error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  auto& impl = IoOf(socket).get_implementation();
  impl.state_ = static_cast<ad::socket_ops::state_type>((impl.state_ & ~ad::socket_ops::possible_dup) |
                                                        ad::socket_ops::internal_non_blocking);
  return ec;
}

// The socket's first read waits for its first readiness event rather than
// try at once: whatever the socket held when it was registered was
// reported to epoll then, and raises an event like anything that comes
// later. Only on the thread that runs the socket's io_context, before that
// thread has waited for events since the socket was registered: one that
// has may have handled that event already.
inline void FirstReadWaits(Tcp::socket& socket) {
  ThreadCheck{socket}("FirstReadWaits");
  if (auto* state = StateOf(socket)) {
    ReadMark(*state) = false;
  }
}

template <class Action>
struct Signature {
  using Type = void(error_code);
};
template <class Action>
requires requires(const Action& a) { a.Result(); }
struct Signature<Action> {
  using Type = void(error_code, decltype(std::declval<const Action&>().Result()));
};

// Starts action on object as an asynchronous operation completing with
// (error_code, action.Result()), or with the error_code alone for an action
// without a Result.
template <class Object, class Action, class Token>
auto Async(Object& object, Action action, Begin begin, Token&& token) {
  return boost::asio::async_initiate<Token, typename Signature<Action>::Type>(
      [](auto&& handler, Object* o, Action a, Begin b) {
        Service::Start(*o, std::move(a), std::forward<decltype(handler)>(handler), b);
      },
      token, &object, std::move(action), begin);
}

}  // namespace platform::http::reactor

#endif  // AGENT_PLAIN_ASIO
