#include "http/connection_limits.h"

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "http/http.h"

namespace porch::http {

void ConnectionLimits::Add(LimitedConnection* c) {
  std::lock_guard lock(mu_);
  c->registered_ = connections_.insert(connections_.end(), c);
  c->arrival_ = ++arrivals_;
  ++count_;
}

void ConnectionLimits::Remove(LimitedConnection* c) {
  std::size_t held = c->held_.exchange(0);
  total_.fetch_sub(held, std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  connections_.erase(c->registered_);
  --count_;
  if (c->Evicted()) --evicting_;
}

void ConnectionLimits::SetHeld(LimitedConnection& c, std::size_t bytes) {
  std::size_t old = c.held_.exchange(bytes);
  if (bytes == old) return;
  std::size_t total = total_.fetch_add(bytes - old, std::memory_order_relaxed) + bytes - old;
  if (bytes > old && total > memoryBudget_ && !c.Evicted()) evictLargest();
}

bool ConnectionLimits::pick(LimitedConnection* c, const LimitedConnection::Phase* from,
                            Victims& victims) {
  auto self = c->Keep();
  if (!self) return false;  // being destroyed
  using Phase = LimitedConnection::Phase;
  Phase p = c->phase_.load(std::memory_order_relaxed);
  do {
    if (p == Phase::Evicted || (from != nullptr && p != *from)) return false;
  } while (!c->phase_.compare_exchange_weak(p, Phase::Evicted, std::memory_order_relaxed));
  ++evicting_;
  victims.emplace_back(std::move(self), c);
  return true;
}

// Closes the connections that hold the most, oldest first, until the total is back under seven
// eighths of the budget, so that a flood is not met one eviction at a time.
void ConnectionLimits::evictLargest() {
  Victims victims;
  {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::size_t, LimitedConnection*>> holders;
    holders.reserve(count_);
    for (LimitedConnection* c : connections_)
      if (!c->Evicted()) holders.emplace_back(c->Held(), c);
    // Stable: among equal holders the list's order (oldest accepted first) stays.
    std::stable_sort(holders.begin(), holders.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    const std::size_t target = memoryBudget_ - memoryBudget_ / 8;
    std::size_t total = total_.load(std::memory_order_relaxed);
    for (const auto& [bytes, c] : holders) {
      if (total <= target) break;
      if (!pick(c, nullptr, victims)) continue;
      // Counted off now: the buffers go when the connection closes on its own thread.
      total_.fetch_sub(c->held_.exchange(0), std::memory_order_relaxed);
      total -= std::min(total, bytes);
    }
  }
  for (auto& v : victims) v.second->Evict();
}

void ConnectionLimits::KeepDescriptorsFree() {
  const std::size_t limit = DescriptorLimit();
  std::size_t live;
  {
    std::lock_guard lock(mu_);
    live = count_ - evicting_;
  }
  // The listener, the loops' own descriptors and the rest counted at start, one descriptor per
  // connection, one file being sent or opened by a handler on each thread, and the files kept
  // open to be served again.
  const std::size_t used = baseline_ + live + 2 * threads_ + KeptFileDescriptors();
  const std::size_t reserve =
      descriptorReserve_ != 0 ? descriptorReserve_ : std::max<std::size_t>(32, limit / 16);
  if (limit > used && limit - used >= reserve) return;
  // Somewhat more than the shortfall, so that a stream of new clients is not met one eviction
  // at a time.
  EvictForDescriptors(used + reserve - std::min(limit, used + reserve) + reserve / 4 + 1);
}

std::size_t ConnectionLimits::EvictForDescriptors(std::size_t count) {
  using Phase = LimitedConnection::Phase;
  Victims victims;
  {
    std::lock_guard lock(mu_);
    // (time, arrival, connection): the idle ones by when they became idle, the answering ones
    // by when their answer last moved; ties in the order they came.
    using Candidate = std::tuple<std::uint64_t, std::uint64_t, LimitedConnection*>;
    std::vector<Candidate> idle, answering;
    for (LimitedConnection* c : connections_) {
      switch (c->phase_.load(std::memory_order_relaxed)) {
        case Phase::Idle:
          idle.emplace_back(c->idleSince_.load(std::memory_order_relaxed), c->arrival_, c);
          break;
        case Phase::Answering:
          answering.emplace_back(c->progressAt_.load(std::memory_order_relaxed), c->arrival_, c);
          break;
        case Phase::Evicted:
          break;
      }
    }
    // A candidate that changed phase meanwhile is passed over for the next one.
    auto take = [&](std::vector<Candidate>& from, Phase phase) {
      std::sort(from.begin(), from.end());
      for (const Candidate& cand : from) {
        if (victims.size() >= count) return;
        pick(std::get<2>(cand), &phase, victims);
      }
    };
    take(idle, Phase::Idle);
    if (victims.size() < count) take(answering, Phase::Answering);
  }
  for (auto& v : victims) v.second->Evict();
  return victims.size();
}

std::size_t ConnectionLimits::EvictIdleSince(std::uint64_t idleBefore) {
  using Phase = LimitedConnection::Phase;
  const Phase idle = Phase::Idle;
  Victims victims;
  {
    std::lock_guard lock(mu_);
    for (LimitedConnection* c : connections_) {
      if (c->idleSince_.load(std::memory_order_relaxed) < idleBefore) pick(c, &idle, victims);
    }
  }
  for (auto& v : victims) v.second->Evict();
  return victims.size();
}

void ConnectionLimits::QuiesceAll() {
  Victims all;
  {
    std::lock_guard lock(mu_);
    for (LimitedConnection* c : connections_) {
      if (auto keep = c->Keep()) all.emplace_back(std::move(keep), c);
    }
  }
  for (auto& [keep, c] : all) c->Quiesce();
}

std::size_t ConnectionLimits::Count() {
  std::lock_guard lock(mu_);
  return count_;
}

std::uint64_t LimitedConnection::IdleClock() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000 +
         static_cast<std::uint64_t>(now.tv_nsec);
}

std::size_t DescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY)
    return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(lim.rlim_cur);
}

void RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

unsigned CpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

std::size_t DefaultMemoryBudget() {
  long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
  std::size_t budget = pages > 0 && pageSize > 0 ? static_cast<std::size_t>(pages) *
                                                       static_cast<std::size_t>(pageSize) / 8
                                                 : std::numeric_limits<std::size_t>::max();
  rlimit data{};
  if (::getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur != RLIM_INFINITY)
    budget = std::min(budget, static_cast<std::size_t>(data.rlim_cur) / 4);
  return std::max<std::size_t>(budget, std::size_t{64} << 20);
}

std::size_t OpenDescriptors() {
  std::size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++n;
    ::closedir(dir);
    return n > 3 ? n - 3 : 0;  // ".", ".." and the directory's own descriptor
  }
  return 16;
}

}  // namespace porch::http
