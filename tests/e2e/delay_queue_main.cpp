// Holds every packet of a netfilter queue for a fixed time before letting it pass: a link delay
// for network namespaces on kernels without a delaying queue discipline.
//
//   velkaro_delay_queue [-queue 0] [-delay-ms 200]
//
// Rules such as `iptables -A FORWARD -j NFQUEUE --queue-num 0` send packets here. Packets pass in
// the order they came, each `delay` after its arrival; nothing limits how many are in flight
// beyond the queue's length, so the delay does not cap throughput. Prints "ready" once the
// queue is bound. Ends on SIGINT or SIGTERM, letting every held packet pass first.
extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
}
#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// Room for 200 ms of a fast link: packets beyond it are dropped by the kernel (counted as loss).
constexpr std::uint32_t kQueueLength = 65536;
constexpr int kReceiveBuffer = 64 << 20;

struct Held {
  std::uint32_t id;
  Clock::time_point due;
};

struct State {
  std::deque<Held> held;
  Clock::duration delay;
};

volatile sig_atomic_t stop = 0;
void OnSignal(int) { stop = 1; }

int OnPacket(nfq_q_handle*, nfgenmsg*, nfq_data* nfa, void* data) {
  auto* state = static_cast<State*>(data);
  nfqnl_msg_packet_hdr* ph = nfq_get_msg_packet_hdr(nfa);
  if (ph == nullptr) return 0;
  state->held.push_back({ntohl(ph->packet_id), Clock::now() + state->delay});
  return 0;
}

bool ParseInt(const char* text, long max, long* out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < 0 || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long queue = 0, delay_ms = 200;
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    long* target = flag == "-queue" ? &queue : flag == "-delay-ms" ? &delay_ms : nullptr;
    if (target == nullptr || i + 1 >= argc || !ParseInt(argv[i + 1], 65535, target)) {
      std::fprintf(stderr, "usage: velkaro_delay_queue [-queue N] [-delay-ms MS]\n");
      return 2;
    }
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  State state{{}, std::chrono::milliseconds(delay_ms)};
  nfq_handle* h = nfq_open();
  if (h == nullptr) {
    std::fprintf(stderr, "velkaro_delay_queue: nfq_open: %s\n", std::strerror(errno));
    return 1;
  }
  nfq_q_handle* qh = nfq_create_queue(h, static_cast<std::uint16_t>(queue), &OnPacket, &state);
  if (qh == nullptr) {
    std::fprintf(stderr, "velkaro_delay_queue: queue %ld: %s\n", queue, std::strerror(errno));
    nfq_close(h);
    return 1;
  }
  // Only the verdict is needed, not the packet's bytes.
  if (nfq_set_mode(qh, NFQNL_COPY_META, 0) < 0 || nfq_set_queue_maxlen(qh, kQueueLength) < 0) {
    std::fprintf(stderr, "velkaro_delay_queue: queue setup: %s\n", std::strerror(errno));
    nfq_destroy_queue(qh);
    nfq_close(h);
    return 1;
  }
  nfnl_rcvbufsiz(nfq_nfnlh(h), kReceiveBuffer);
  const int fd = nfq_fd(h);
  std::printf("ready\n");
  std::fflush(stdout);

  std::uint64_t passed = 0, lost_messages = 0;
  alignas(8) static char buf[1 << 16];
  int status = 0;
  while (!stop) {
    int wait_ms = 100;
    if (!state.held.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(state.held.front().due -
                                                                        Clock::now());
      wait_ms = static_cast<int>(std::max<long>(0, std::min<long>(100, left.count() + 1)));
    }
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, wait_ms) > 0) {
      // Drain what is there without blocking.
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          nfq_handle_packet(h, buf, static_cast<int>(n));
          continue;
        }
        if (n < 0 && errno == ENOBUFS) {  // the kernel dropped messages: those packets are lost
          ++lost_messages;
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        std::fprintf(stderr, "velkaro_delay_queue: recv: %s\n", std::strerror(errno));
        stop = 1;
        status = 1;
        break;
      }
    }
    const auto now = Clock::now();
    while (!state.held.empty() && state.held.front().due <= now) {
      nfq_set_verdict(qh, state.held.front().id, NF_ACCEPT, 0, nullptr);
      state.held.pop_front();
      ++passed;
    }
  }
  for (const Held& p : state.held) nfq_set_verdict(qh, p.id, NF_ACCEPT, 0, nullptr);
  std::fprintf(stderr, "velkaro_delay_queue: %llu packets passed, %llu overruns\n",
               static_cast<unsigned long long>(passed + state.held.size()),
               static_cast<unsigned long long>(lost_messages));
  nfq_destroy_queue(qh);
  nfq_close(h);
  return status;
}
