#include "http/connection_limits.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace porch::http {
namespace {

// A connection with no socket: an eviction only records that it came.
class FakeConnection final : public LimitedConnection,
                             public std::enable_shared_from_this<FakeConnection> {
 public:
  FakeConnection(std::string label, ConnectionLimits& limits)
      : name(std::move(label)), limits_(limits) {
    limits_.Add(this);
    StartIdle();
  }
  ~FakeConnection() override { limits_.Remove(this); }

  void Evict() override { ++evictions; }
  std::shared_ptr<void> Keep() override { return weak_from_this().lock(); }

  std::string name;
  int evictions = 0;

 private:
  ConnectionLimits& limits_;
};

// The clock the limits read is coarse (a few milliseconds): waits until it has moved on, so that
// what happens next is later than what came before.
void tick() {
  std::uint64_t start = LimitedConnection::IdleClock();
  while (LimitedConnection::IdleClock() == start) {
  }
}

struct Fixture {
  ConnectionLimits limits{1 << 20, 32};
  std::vector<std::shared_ptr<FakeConnection>> conns;

  FakeConnection& add(const std::string& name) {
    conns.push_back(std::make_shared<FakeConnection>(name, limits));
    return *conns.back();
  }
  std::string evicted() const {
    std::string out;
    for (const auto& c : conns)
      if (c->evictions > 0) out += (out.empty() ? "" : " ") + c->name;
    return out;
  }
};

TEST(ConnectionLimits, DescriptorPressureTakesIdleFirstThenLeastProgress) {
  struct Case {
    std::string name;
    std::size_t count;
    std::string evicted;
  };
  // a: idle the longest; b: answering, stalled since long; c: idle; d: answering, progressing
  // now; e: idle the shortest.
  const std::vector<Case> cases = {
      {"one: the longest idle", 1, "a"},
      {"all idle ones", 3, "a c e"},
      {"idle ones not enough: the stalled answer next", 4, "a b c e"},
      {"then the one progressing", 5, "a b c d e"},
      {"more than there are: the real count", 9, "a b c d e"},
  };
  for (const auto& k : cases) {
    Fixture f;
    f.add("a");
    tick();
    auto& b = f.add("b");
    ASSERT_TRUE(b.BeginAnswer());
    tick();
    f.add("c");
    auto& d = f.add("d");
    ASSERT_TRUE(d.BeginAnswer());
    tick();
    f.add("e");
    tick();
    d.Progress();
    std::size_t want = std::min<std::size_t>(k.count, 5);
    EXPECT_EQ(f.limits.EvictForDescriptors(k.count), want) << k.name;
    EXPECT_EQ(f.evicted(), k.evicted) << k.name;
    // Picked once, and never again.
    EXPECT_EQ(f.limits.EvictForDescriptors(k.count), std::min<std::size_t>(k.count, 5 - want))
        << k.name;
    for (const auto& c : f.conns) EXPECT_LE(c->evictions, 1) << k.name << " " << c->name;
  }
}

TEST(ConnectionLimits, AnEvictedConnectionCannotStartAnAnswer) {
  Fixture f;
  auto& a = f.add("a");
  ASSERT_EQ(f.limits.EvictForDescriptors(1), 1u);
  EXPECT_TRUE(a.Evicted());
  EXPECT_FALSE(a.BeginAnswer());
  a.EndAnswer();  // no way back to idle
  EXPECT_TRUE(a.Evicted());
  EXPECT_EQ(f.limits.EvictForDescriptors(1), 0u);
}

TEST(ConnectionLimits, OverBudgetTheLargestGoFirstAnsweringOrNot) {
  Fixture f;  // a budget of 1 MiB: back under 7/8 of it
  auto& a = f.add("a");
  auto& b = f.add("b");
  auto& c = f.add("c");
  ASSERT_TRUE(b.BeginAnswer());
  f.limits.SetHeld(a, 100 << 10);
  f.limits.SetHeld(b, 600 << 10);
  EXPECT_EQ(f.evicted(), "");
  EXPECT_EQ(f.limits.HeldBytes(), std::size_t{700} << 10);
  f.limits.SetHeld(c, 400 << 10);  // 1100 KiB: the largest (b, answering) goes
  EXPECT_EQ(f.evicted(), "b");
  EXPECT_EQ(f.limits.HeldBytes(), std::size_t{500} << 10);
  // What a picked connection reports before it has closed starts no second eviction.
  f.limits.SetHeld(b, 0);
  f.limits.SetHeld(a, 900 << 10);  // 1300 KiB: a, then c is not needed
  EXPECT_EQ(f.evicted(), "a b");
  EXPECT_EQ(f.limits.HeldBytes(), std::size_t{400} << 10);
  f.conns.clear();
  EXPECT_EQ(f.limits.HeldBytes(), 0u);
}

}  // namespace
}  // namespace porch::http
