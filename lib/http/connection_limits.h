#pragma once
// What the server's connections may hold together, and which of them are closed when the
// process runs short of memory or of descriptors. No sockets here: the server's connections
// derive from LimitedConnection and register with one ConnectionLimits per server.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace porch::http {

// The part of a connection the limits see. Its owner reports what it holds (through
// ConnectionLimits::SetHeld) and moves it between idle and answering (BeginAnswer, EndAnswer,
// Progress); the registry reads these on any thread, and an eviction is decided there at once by
// moving the phase to Evicted, so a connection once picked is closed, never spared.
class LimitedConnection {
 public:
  enum class Phase : std::uint8_t {
    // Nothing to send: between requests, receiving a header, or waiting for (or discarding) a
    // body whose answer is out. Closing it loses nothing.
    Idle,
    // A request is being handled or its answer sent.
    Answering,
    // Picked by the registry; the connection closes on its own thread (Evict).
    Evicted,
  };

  LimitedConnection() = default;
  virtual ~LimitedConnection() = default;
  LimitedConnection(const LimitedConnection&) = delete;
  LimitedConnection& operator=(const LimitedConnection&) = delete;

  // Closes the connection on its own thread; called once, after the phase became Evicted.
  virtual void Evict() = 0;
  // The server has begun an orderly end: a connection that could go on taking requests
  // (HTTP/2's streams) says so to its client and finishes only what it has begun. On any
  // thread; the connection acts on its own.
  virtual void Quiesce() {}
  // Keeps the connection alive while an eviction is on its way to it; null once it is being
  // destroyed.
  virtual std::shared_ptr<void> Keep() = 0;

  // On the connection's thread. Starts an answer; false when the connection has been evicted
  // (it must close instead).
  bool BeginAnswer() {
    Phase p = Phase::Idle;
    if (phase_.compare_exchange_strong(p, Phase::Answering, std::memory_order_relaxed)) {
      progressAt_.store(IdleClock(), std::memory_order_relaxed);
      return true;
    }
    return p == Phase::Answering;
  }
  // Every answer is out and nothing is being handled.
  void EndAnswer() {
    Phase p = Phase::Answering;
    if (phase_.compare_exchange_strong(p, Phase::Idle, std::memory_order_relaxed))
      idleSince_.store(IdleClock(), std::memory_order_relaxed);
  }
  // Some bytes of an answer were sent.
  void Progress() { progressAt_.store(IdleClock(), std::memory_order_relaxed); }
  bool Evicted() const { return phase_.load(std::memory_order_relaxed) == Phase::Evicted; }
  // The bytes last reported with SetHeld.
  std::size_t Held() const { return held_.load(std::memory_order_relaxed); }

  // When a connection started or last became idle, or last sent a byte of an answer, on a cheap
  // (coarse, monotonic) clock in nanoseconds.
  static std::uint64_t IdleClock();

 protected:
  // Called when the connection starts: it is idle from now.
  void StartIdle() { idleSince_.store(IdleClock(), std::memory_order_relaxed); }

 private:
  friend class ConnectionLimits;
  std::atomic<Phase> phase_{Phase::Idle};
  std::atomic<std::size_t> held_{0};
  std::atomic<std::uint64_t> idleSince_{0};
  std::atomic<std::uint64_t> progressAt_{0};
  // Guarded by the registry's lock.
  std::uint64_t arrival_ = 0;
  std::list<LimitedConnection*>::iterator registered_;
};

// Every connection of one server, and what they hold together: the bytes of every connection
// (its read buffer, the request being handled, the answers waiting to be sent, and whatever its
// transport keeps, such as TLS records) count against one budget for the whole process, and
// the descriptors against the open-file limit. Shared by the worker threads; each connection
// registers itself on start and leaves when it is destroyed.
class ConnectionLimits {
 public:
  ConnectionLimits(std::size_t memoryBudget, std::size_t descriptorReserve)
      : memoryBudget_(memoryBudget), descriptorReserve_(descriptorReserve) {}

  void Add(LimitedConnection* c);
  void Remove(LimitedConnection* c);

  // A connection now holds `bytes` in all; closes the largest holders, answering or not, when
  // the total passes the budget.
  void SetHeld(LimitedConnection& c, std::size_t bytes);

  // Called for each accepted connection: when fewer than the reserve of descriptors are free,
  // closes connections to make room (see EvictForDescriptors).
  void KeepDescriptorsFree();
  // Closes `count` connections to free their descriptors: the idle ones first, the one idle the
  // longest first; when those are not enough, the answering ones whose answer has made no
  // progress for the longest. Returns how many it closed.
  std::size_t EvictForDescriptors(std::size_t count);
  // The server is stopping: closes every idle connection (see LimitedConnection::Phase) that
  // has been idle since before `idleBefore` (IdleClock). Returns how many.
  std::size_t EvictIdleSince(std::uint64_t idleBefore);
  // The server is stopping: tells every connection (LimitedConnection::Quiesce).
  void QuiesceAll();
  // The connections registered now.
  std::size_t Count();

  std::size_t HeldBytes() const { return total_.load(std::memory_order_relaxed); }
  std::size_t MemoryBudget() const { return memoryBudget_; }
  void SetBaseline(std::size_t descriptors) { baseline_ = descriptors; }
  void SetThreads(std::size_t threads) { threads_ = threads; }

 private:
  using Victims = std::vector<std::pair<std::shared_ptr<void>, LimitedConnection*>>;
  void evictLargest();
  // Moves `c` to Evicted from `from` (any phase but Evicted when null) and adds it to `victims`;
  // false when it was in another phase or is being destroyed. Under the lock.
  bool pick(LimitedConnection* c, const LimitedConnection::Phase* from, Victims& victims);

  const std::size_t memoryBudget_;
  const std::size_t descriptorReserve_;
  std::size_t baseline_ = 0;
  std::size_t threads_ = 1;
  std::atomic<std::size_t> total_{0};
  std::mutex mu_;
  std::list<LimitedConnection*> connections_;  // in the order they were accepted
  std::size_t count_ = 0, evicting_ = 0;
  std::uint64_t arrivals_ = 0;
};

// The process's open-file limit (RLIMIT_NOFILE), the largest size_t when there is none.
std::size_t DescriptorLimit();
// Raises the open-file limit to its hard limit.
void RaiseOpenFileLimit();
// The CPUs this process may run on.
unsigned CpuCount();
// An eighth of the machine's memory, or a quarter of the process's data limit when one is set,
// and at least 64 MiB.
std::size_t DefaultMemoryBudget();
// The descriptors open now (the listener, the loops' epoll, eventfd and timer descriptors, the
// standard streams, whatever the process holds besides).
std::size_t OpenDescriptors();

}  // namespace porch::http
