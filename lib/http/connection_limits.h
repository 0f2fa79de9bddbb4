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

namespace porch::http {

// The part of a connection the limits see. Its owner sets `held` (through
// ConnectionLimits::SetHeld), `idleSince` and `answering`; the registry reads them on any thread.
class LimitedConnection {
 public:
  LimitedConnection() = default;
  virtual ~LimitedConnection() = default;
  LimitedConnection(const LimitedConnection&) = delete;
  LimitedConnection& operator=(const LimitedConnection&) = delete;

  // Closes the connection on its own thread: `idleOnly` spares one that is answering, and then
  // tells the registry so with ConnectionLimits::Spare.
  virtual void Evict(bool idleOnly) = 0;
  // Keeps the connection alive while an eviction is on its way to it; null once it is being
  // destroyed.
  virtual std::shared_ptr<void> Keep() = 0;

  std::atomic<std::size_t> held{0};
  std::atomic<std::uint64_t> idleSince{0};
  std::atomic<bool> answering{false};

 private:
  friend class ConnectionLimits;
  // Guarded by the registry's lock.
  bool evicted_ = false;
  std::uint64_t arrival_ = 0;
  std::list<LimitedConnection*>::iterator registered_;
};

// Every connection of one server, so that connections can be closed when the process runs short
// of memory for unfinished requests or of descriptors. Shared by the worker threads; each
// connection registers itself on start and leaves when it is destroyed.
class ConnectionLimits {
 public:
  ConnectionLimits(std::size_t memoryBudget, std::size_t descriptorReserve)
      : memoryBudget_(memoryBudget), descriptorReserve_(descriptorReserve) {}

  void Add(LimitedConnection* c);
  void Remove(LimitedConnection* c);
  // An eviction of an idle connection found it answering after all: it stays.
  void Spare(LimitedConnection* c);

  // A connection's buffers now hold `bytes`; closes the largest holders when the total passes
  // the budget.
  void SetHeld(LimitedConnection& c, std::size_t bytes);

  // Called for each accepted connection: when fewer than the reserve of descriptors are free,
  // closes idle connections, oldest first, to make room.
  void KeepDescriptorsFree();
  // The process ran out of descriptors: closes idle connections now. Returns how many.
  std::size_t EvictIdle(std::size_t count);

  std::size_t HeldBytes() const { return total_.load(std::memory_order_relaxed); }
  void SetBaseline(std::size_t descriptors) { baseline_ = descriptors; }
  void SetThreads(std::size_t threads) { threads_ = threads; }

 private:
  void evictLargest();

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

// When a connection started or last became idle (every answer sent, nothing being handled), on
// a cheap clock; eviction takes the connection idle the longest, ties in the order they came.
std::uint64_t IdleClock();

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
