/*
 * Checks `relay::registry`, the capacity-limited map from hostname to tunnel, and the bounded
 * event queue of `relay::Tunnel`.
 */
#include <gtest/gtest.h>

#include "relay/tunnel.h"

namespace {

relay::TunnelPtr tunnel(const std::string& host) {
  auto t = std::make_shared<relay::Tunnel>();
  t->Hostname = host;
  return t;
}

// The capacity check comes before the duplicate check, so a full registry reports capacity even
// for a name it already holds. The existing entry is kept.
TEST(Registry, CapacityComesFirst) {
  relay::registry reg(2);
  auto a = tunnel("a.d"), b = tunnel("b.d");
  EXPECT_EQ(reg.add("a.d", a), "");
  EXPECT_EQ(reg.add("b.d", b), "");
  EXPECT_EQ(reg.add("c.d", tunnel("c.d")), "relay is at capacity");
  EXPECT_EQ(reg.add("a.d", tunnel("a.d")), "relay is at capacity");
  EXPECT_EQ(reg.count(), 2u);
  EXPECT_EQ(reg.get("a.d"), a);
}

// A second add under the same name fails and leaves the first tunnel registered.
TEST(Registry, DuplicateKeepsFirst) {
  relay::registry reg(10);
  auto first = tunnel("a.d");
  EXPECT_EQ(reg.add("a.d", first), "");
  EXPECT_EQ(reg.add("a.d", tunnel("a.d")), "subdomain already in use");
  EXPECT_EQ(reg.get("a.d"), first);
}

// remove deletes only when both the key and the pointer match. The snapshot from list holds shared
// pointers, so entries remain readable after removal.
TEST(Registry, RemoveOnlyByIdentity) {
  relay::registry reg(10);
  auto t = tunnel("a.d");
  reg.add("a.d", t);
  auto other = tunnel("a.d");
  reg.remove("a.d", other.get());
  EXPECT_TRUE(reg.has("a.d"));
  reg.remove("absent.d", t.get());
  EXPECT_EQ(reg.count(), 1u);
  auto snapshot = reg.list();
  reg.remove("a.d", t.get());
  EXPECT_FALSE(reg.has("a.d"));
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0]->Hostname, "a.d");  // still readable after its removal
}

// A capacity of zero or below refuses every add.
TEST(Registry, ZeroOrNegativeCapacityRefusesAll) {
  for (std::int64_t cap : {0, -1}) {
    relay::registry reg(cap);
    EXPECT_EQ(reg.add("a.d", tunnel("a.d")), "relay is at capacity");
    EXPECT_TRUE(reg.list().empty());
    EXPECT_EQ(reg.count(), 0u);
  }
}

// Keys match exactly, with no case folding and no trimming of a trailing dot.
TEST(Registry, GetIsExact) {
  relay::registry reg(10);
  reg.add("a.d", tunnel("a.d"));
  EXPECT_FALSE(reg.has("A.d"));
  EXPECT_FALSE(reg.has("a.d."));
}

TEST(Tunnel, EmitDropsWhenFullAndStopsAfterDone) {
  relay::Tunnel t;
  // 300 events are pushed to overfill the queue. emit drops the overflow instead of growing the
  // queue past kEventQueueCapacity.
  for (int i = 0; i < 300; ++i) {
    proto::Event ev;
    ev.Status = i;
    t.emit(ev);
  }
  EXPECT_EQ(t.events.size(), relay::kEventQueueCapacity);
  t.closeDone();
  EXPECT_TRUE(t.isDone());
  // Once closeDone has run, tryPush refuses new events.
  EXPECT_FALSE(t.events.tryPush(proto::Event{}));
}

}  // namespace
