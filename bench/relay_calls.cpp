// What batching a relay's system calls is worth on this machine: a loopback
// request/response relay that makes a proxy's calls for each small request
// (receive the client's request, send it upstream, receive the upstream's
// answer, send it to the client), once with epoll and one plain call per
// transfer, once with io_uring (multishot receives into a ring of provided
// buffers, every send of a pass of the loop submitted together with the
// wait for the next completions, one system call per pass). The relay
// works alone on one CPU; a load thread (closed loop, one request in flight
// per connection) and an upstream thread run on others. Printed: relayed
// requests per second, the relay thread's CPU time per request (user and
// kernel, from getrusage) and its system calls per request (counted here:
// each is a call this program makes).
//
//   relay_calls MODE CONNS SECONDS RELAY_CPU LOAD_CPU UPSTREAM_CPU
//     MODE: epoll or uring
//
// Not part of the agent: it shares no code with it, and what it does per
// request is only the agent's pattern of calls, not its work.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/io_uring.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// A small GET as a load tool sends it, and a small response with a 100-byte
// body, about what the proxy relays for the 100 B GET workload.
const std::string kRequest =
    "GET /100b HTTP/1.1\r\nHost: bench.example\r\nUser-Agent: relay_calls\r\nAccept: */*\r\n\r\n";
const std::string kResponse =
    "HTTP/1.1 200 OK\r\nServer: relay_calls\r\nDate: Sun, 03 Jan 2027 06:00:00 GMT\r\n"
    "Content-Type: application/octet-stream\r\nContent-Length: 100\r\nConnection: keep-alive\r\n"
    "Accept-Ranges: bytes\r\n\r\n" +
    std::string(100, 'a');

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

void pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) {
    die("pthread_setaffinity_np");
  }
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int listenAny(std::uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  auto a = loopback(0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4096) != 0) {
    die("listen");
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int dial(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  auto a = loopback(port);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    die("connect");
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

int acceptOne(int lfd) {
  int fd = accept(lfd, nullptr, nullptr);
  if (fd < 0) {
    die("accept");
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void nonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::atomic<bool> stopping{false};
std::atomic<std::uint64_t> completed{0};  // responses the load thread read in full

// The peers: each fd receives messages of `in` bytes and answers each with
// `out` (the upstream), or sends `out` first and again after each `in` (the
// load). Level-triggered epoll, everything non-blocking; they are not what
// is measured.
void peer(std::vector<int> fds, std::size_t in, const std::string& out, bool first, int cpu) {
  pin(cpu);
  int ep = epoll_create1(0);
  std::vector<std::size_t> got(fds.size(), 0);
  for (std::size_t i = 0; i < fds.size(); ++i) {
    nonBlocking(fds[i]);
    epoll_event ev{EPOLLIN, {.u64 = i}};
    epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
    if (first) {
      send(fds[i], out.data(), out.size(), MSG_NOSIGNAL);
    }
  }
  std::vector<epoll_event> evs(512);
  std::vector<char> buf(65536);
  while (!stopping.load(std::memory_order_relaxed)) {
    int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 100);
    for (int k = 0; k < n; ++k) {
      const auto i = evs[k].data.u64;
      ssize_t r = recv(fds[i], buf.data(), buf.size(), 0);
      if (r <= 0) {
        continue;
      }
      got[i] += static_cast<std::size_t>(r);
      while (got[i] >= in) {
        got[i] -= in;
        if (first) {
          completed.fetch_add(1, std::memory_order_relaxed);
        }
        send(fds[i], out.data(), out.size(), MSG_NOSIGNAL);
      }
    }
  }
  close(ep);
}

// What the relay thread spent, and the calls it made.
struct Usage {
  double user = 0, sys = 0;  // seconds
  std::uint64_t calls = 0;
};
Usage threadUsage(std::uint64_t calls) {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return {static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) / 1e6,
          static_cast<double>(ru.ru_stime.tv_sec) + static_cast<double>(ru.ru_stime.tv_usec) / 1e6, calls};
}

// The main thread asks for a reading (mark 1: the start of the measured
// window, 2: its end); the relay takes it at its next pass.
std::atomic<int> markWanted{0};
Usage marks[3];
std::uint64_t completedAt[3];
std::atomic<int> markTaken{0};

void takeMark(std::uint64_t calls) {
  const int want = markWanted.load(std::memory_order_acquire);
  if (want != markTaken.load(std::memory_order_relaxed)) {
    marks[want] = threadUsage(calls);
    completedAt[want] = completed.load(std::memory_order_relaxed);
    markTaken.store(want, std::memory_order_release);
  }
}

// A pair of relay sockets: client side c, upstream side u. Whatever comes in
// on one goes out on the other.
struct Pair {
  int c, u;
};

void relayEpoll(const std::vector<Pair>& pairs, int cpu) {
  pin(cpu);
  std::uint64_t calls = 0;
  int ep = epoll_create1(0);
  std::vector<int> other;
  for (const auto& p : pairs) {
    for (int fd : {p.c, p.u}) {
      nonBlocking(fd);
      if (static_cast<std::size_t>(fd) >= other.size()) {
        other.resize(static_cast<std::size_t>(fd) + 1, -1);
      }
    }
    other[static_cast<std::size_t>(p.c)] = p.u;
    other[static_cast<std::size_t>(p.u)] = p.c;
    for (int fd : {p.c, p.u}) {
      epoll_event ev{EPOLLIN, {.fd = fd}};
      epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
  }
  std::vector<epoll_event> evs(512);
  std::vector<char> buf(16384);
  while (!stopping.load(std::memory_order_relaxed)) {
    takeMark(calls);
    int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 100);
    ++calls;
    for (int k = 0; k < n; ++k) {
      const int fd = evs[k].data.fd;
      ssize_t r = recv(fd, buf.data(), buf.size(), 0);
      ++calls;
      if (r <= 0) {
        continue;
      }
      ssize_t s =
          send(other[static_cast<std::size_t>(fd)], buf.data(), static_cast<std::size_t>(r), MSG_NOSIGNAL);
      ++calls;
      if (s != r) {
        std::fprintf(stderr, "relay_calls: short send\n");
        std::exit(1);
      }
    }
  }
  close(ep);
}

// The smallest io_uring set-up that multishot receives with a ring of
// provided buffers need, on the kernel's own interface.
class Ring {
 public:
  explicit Ring(unsigned entries) {
    io_uring_params p{};
    p.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_CQSIZE;
    p.cq_entries = entries * 4;
    fd_ = static_cast<int>(syscall(__NR_io_uring_setup, entries, &p));
    if (fd_ < 0) {
      die("io_uring_setup");
    }
    sqEntries_ = p.sq_entries;
    const std::size_t sqLen = p.sq_off.array + p.sq_entries * sizeof(unsigned);
    const std::size_t cqLen = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
    const std::size_t len = std::max(sqLen, cqLen);
    auto* sq = static_cast<char*>(
        mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, IORING_OFF_SQ_RING));
    if (sq == MAP_FAILED || !(p.features & IORING_FEAT_SINGLE_MMAP)) {
      die("mmap sq ring");
    }
    sqHead_ = reinterpret_cast<unsigned*>(sq + p.sq_off.head);
    sqTail_ = reinterpret_cast<unsigned*>(sq + p.sq_off.tail);
    sqMask_ = *reinterpret_cast<unsigned*>(sq + p.sq_off.ring_mask);
    auto* array = reinterpret_cast<unsigned*>(sq + p.sq_off.array);
    for (unsigned i = 0; i < p.sq_entries; ++i) {
      array[i] = i;
    }
    cqHead_ = reinterpret_cast<unsigned*>(sq + p.cq_off.head);
    cqTail_ = reinterpret_cast<unsigned*>(sq + p.cq_off.tail);
    cqMask_ = *reinterpret_cast<unsigned*>(sq + p.cq_off.ring_mask);
    cqes_ = reinterpret_cast<io_uring_cqe*>(sq + p.cq_off.cqes);
    void* sqes = mmap(nullptr, p.sq_entries * sizeof(io_uring_sqe), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_POPULATE, fd_, IORING_OFF_SQES);
    if (sqes == MAP_FAILED) {
      die("mmap sqes");
    }
    sqes_ = static_cast<io_uring_sqe*>(sqes);
  }

  // A new entry to fill, zeroed; null when the queue is full.
  io_uring_sqe* Next() {
    const unsigned head = __atomic_load_n(sqHead_, __ATOMIC_ACQUIRE);
    if (localTail_ - head >= sqEntries_) {
      return nullptr;
    }
    io_uring_sqe* e = &sqes_[localTail_ & sqMask_];
    ++localTail_;
    std::memset(e, 0, sizeof *e);
    return e;
  }

  // Submits what was filled and waits for at least one completion: one call.
  void SubmitAndWait() {
    const unsigned toSubmit = localTail_ - submitted_;
    __atomic_store_n(sqTail_, localTail_, __ATOMIC_RELEASE);
    submitted_ = localTail_;
    int r =
        static_cast<int>(syscall(__NR_io_uring_enter, fd_, toSubmit, 1, IORING_ENTER_GETEVENTS, nullptr, 0));
    if (r < 0 && errno != EINTR && errno != ETIME && errno != EBUSY) {
      die("io_uring_enter");
    }
  }

  template <class F>
  void Reap(F&& f) {
    unsigned head = *cqHead_;
    const unsigned tail = __atomic_load_n(cqTail_, __ATOMIC_ACQUIRE);
    for (; head != tail; ++head) {
      f(cqes_[head & cqMask_]);
    }
    __atomic_store_n(cqHead_, head, __ATOMIC_RELEASE);
  }

  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
  unsigned sqEntries_ = 0;
  unsigned *sqHead_ = nullptr, *sqTail_ = nullptr, sqMask_ = 0;
  unsigned *cqHead_ = nullptr, *cqTail_ = nullptr, cqMask_ = 0;
  io_uring_cqe* cqes_ = nullptr;
  io_uring_sqe* sqes_ = nullptr;
  unsigned localTail_ = 0, submitted_ = 0;
};

// A ring of provided buffers the kernel receives into (group 0).
class BufferRing {
 public:
  BufferRing(int ringFd, unsigned count, unsigned size) : count_(count), size_(size) {
    const std::size_t len = count * sizeof(io_uring_buf);
    void* mem = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (mem == MAP_FAILED) {
      die("mmap buffer ring");
    }
    // The ring is an array of io_uring_buf whose first entry's last field
    // holds the tail. (Not through io_uring_buf_ring's members: C++ gives
    // the empty struct before its flexible array a byte, so they would be
    // misplaced.)
    ring_ = static_cast<io_uring_buf*>(mem);
    data_.resize(static_cast<std::size_t>(count) * size);
    io_uring_buf_reg reg{};
    reg.ring_addr = reinterpret_cast<std::uint64_t>(ring_);
    reg.ring_entries = count;
    reg.bgid = 0;
    if (syscall(__NR_io_uring_register, ringFd, IORING_REGISTER_PBUF_RING, &reg, 1) != 0) {
      die("IORING_REGISTER_PBUF_RING");
    }
    for (unsigned i = 0; i < count; ++i) {
      Give(static_cast<std::uint16_t>(i));
    }
    Publish();
  }

  char* Data(std::uint16_t id) { return data_.data() + static_cast<std::size_t>(id) * size_; }
  // Hands a buffer back to the kernel (seen after Publish).
  void Give(std::uint16_t id) {
    io_uring_buf& b = ring_[tail_ & (count_ - 1)];
    b.addr = reinterpret_cast<std::uint64_t>(Data(id));
    b.len = size_;
    b.bid = id;
    ++tail_;
  }
  void Publish() { __atomic_store_n(&ring_[0].resv, tail_, __ATOMIC_RELEASE); }

 private:
  unsigned count_, size_;
  io_uring_buf* ring_;
  std::vector<char> data_;
  std::uint16_t tail_ = 0;
};

enum Kind : std::uint64_t { kRecv = 1, kSend = 2 };
std::uint64_t tag(Kind k, std::uint32_t fd, std::uint32_t bid = 0) {
  return (static_cast<std::uint64_t>(k) << 56) | (static_cast<std::uint64_t>(bid) << 32) | fd;
}

void relayUring(const std::vector<Pair>& pairs, int cpu) {
  pin(cpu);
  std::uint64_t calls = 0;
  Ring ring(4096);
  BufferRing bufs(ring.Fd(), 4096, 2048);
  std::vector<int> other;
  for (const auto& p : pairs) {
    for (int fd : {p.c, p.u}) {
      if (static_cast<std::size_t>(fd) >= other.size()) {
        other.resize(static_cast<std::size_t>(fd) + 1, -1);
      }
    }
    other[static_cast<std::size_t>(p.c)] = p.u;
    other[static_cast<std::size_t>(p.u)] = p.c;
  }
  auto armRecv = [&](int fd) {
    io_uring_sqe* e = ring.Next();
    while (e == nullptr) {
      ring.SubmitAndWait();
      ++calls;
      e = ring.Next();
    }
    e->opcode = IORING_OP_RECV;
    e->fd = fd;
    e->ioprio = IORING_RECV_MULTISHOT;
    e->flags = IOSQE_BUFFER_SELECT;
    e->buf_group = 0;
    e->user_data = tag(kRecv, static_cast<std::uint32_t>(fd));
  };
  for (const auto& p : pairs) {
    armRecv(p.c);
    armRecv(p.u);
  }
  std::vector<int> rearm;
  while (!stopping.load(std::memory_order_relaxed)) {
    takeMark(calls);
    ring.SubmitAndWait();
    ++calls;
    bool gave = false;
    ring.Reap([&](const io_uring_cqe& cqe) {
      const auto kind = static_cast<Kind>(cqe.user_data >> 56);
      const int fd = static_cast<int>(cqe.user_data & 0xffffffffu);
      if (kind == kSend) {
        if (cqe.res < 0) {
          std::fprintf(stderr, "relay_calls: send failed: %s\n", std::strerror(-cqe.res));
          std::exit(1);
        }
        bufs.Give(static_cast<std::uint16_t>((cqe.user_data >> 32) & 0xffffu));
        gave = true;
        return;
      }
      if (!(cqe.flags & IORING_CQE_F_MORE)) {
        rearm.push_back(fd);  // the multishot receive ended (no buffer free, say): armed again
      }
      if (cqe.res <= 0 || !(cqe.flags & IORING_CQE_F_BUFFER)) {
        return;
      }
      const auto bid = static_cast<std::uint16_t>(cqe.flags >> IORING_CQE_BUFFER_SHIFT);
      io_uring_sqe* e = ring.Next();
      if (e == nullptr) {
        std::fprintf(stderr, "relay_calls: submission queue full\n");
        std::exit(1);
      }
      e->opcode = IORING_OP_SEND;
      e->fd = other[static_cast<std::size_t>(fd)];
      e->addr = reinterpret_cast<std::uint64_t>(bufs.Data(bid));
      e->len = static_cast<std::uint32_t>(cqe.res);
      e->msg_flags = MSG_NOSIGNAL;
      e->user_data = tag(kSend, static_cast<std::uint32_t>(e->fd), bid);
    });
    if (gave) {
      bufs.Publish();
    }
    for (int fd : rearm) {
      armRecv(fd);
    }
    rearm.clear();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: relay_calls epoll|uring CONNS SECONDS RELAY_CPU LOAD_CPU UPSTREAM_CPU\n");
    return 2;
  }
  const std::string_view mode = argv[1];
  const int conns = std::atoi(argv[2]);
  const int seconds = std::atoi(argv[3]);
  const int relayCpu = std::atoi(argv[4]), loadCpu = std::atoi(argv[5]), upCpu = std::atoi(argv[6]);
  if ((mode != "epoll" && mode != "uring") || conns <= 0 || seconds <= 0) {
    std::fprintf(stderr, "relay_calls: bad arguments\n");
    return 2;
  }

  std::uint16_t relayPort = 0, upPort = 0;
  const int relayListen = listenAny(relayPort);
  const int upListen = listenAny(upPort);
  std::vector<int> loadFds, upFds;
  std::vector<Pair> pairs;
  for (int i = 0; i < conns; ++i) {
    loadFds.push_back(dial(relayPort));
    const int c = acceptOne(relayListen);
    const int u = dial(upPort);
    upFds.push_back(acceptOne(upListen));
    pairs.push_back({c, u});
  }

  std::thread relay(mode == "epoll" ? relayEpoll : relayUring, std::cref(pairs), relayCpu);
  std::thread upstream(peer, upFds, kRequest.size(), std::cref(kResponse), false, upCpu);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the relay is ready
  std::thread load(peer, loadFds, kResponse.size(), std::cref(kRequest), true, loadCpu);

  auto mark = [](int m) {
    markWanted.store(m, std::memory_order_release);
    while (markTaken.load(std::memory_order_acquire) != m) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up
  mark(1);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  mark(2);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  stopping = true;
  load.join();
  upstream.join();
  relay.join();

  const double reqs = static_cast<double>(completedAt[2] - completedAt[1]);
  const double user = marks[2].user - marks[1].user, sys = marks[2].sys - marks[1].sys;
  std::printf(
      "mode=%s conns=%d req/s=%.0f cpu_us_per_req=%.2f user_us=%.2f sys_us=%.2f calls_per_req=%.3f "
      "busy=%.0f%%\n",
      argv[1], conns, reqs / wall, (user + sys) * 1e6 / reqs, user * 1e6 / reqs, sys * 1e6 / reqs,
      static_cast<double>(marks[2].calls - marks[1].calls) / reqs, (user + sys) * 100 / wall);
  return 0;
}
