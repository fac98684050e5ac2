#include <gtest/gtest.h>

#include <stdexcept>

#include "qvstream/media_source.h"

namespace {
using namespace qvstream;

struct ByteUnit : ContinuousBufferUnit {
  uint8_t b = 0;
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(&b); }
  uint32_t GetSize() const override { return 1; }
};
struct OtherUnit : MediaUnit {};

struct Counter : ContinuousBufferSource {
  int activations = 0, inactivations = 0, fail_activate = 0;
  bool throw_inactivate = false, other = false;
  void GetSources(std::vector<ElementPtr>&) override {}
  void Activate() override {
    ++activations;
    if (fail_activate-- > 0) throw std::runtime_error("activate failed");
  }
  void Inactivate() override {
    ++inactivations;
    if (throw_inactivate) throw std::runtime_error("inactivate failed");
  }
  void NextUnit(MediaUnitPtr& u) override {
    if (other)
      u = new OtherUnit;
    else
      u = new ByteUnit;
  }
};
}  // namespace

TEST(Element, PullsOnlyWhileActiveAndActivatesOnce) {
  Ptr<Counter> c(new Counter);
  EXPECT_FALSE(c->GetNextUnit());
  c->SafeInactivate();  // never activated: nothing happens
  EXPECT_EQ(c->inactivations, 0);
  c->SafeActivate();
  c->SafeActivate();
  EXPECT_EQ(c->activations, 1);
  EXPECT_TRUE(c->IsActive());
  EXPECT_TRUE(c->NextTypedUnit());
  c->other = true;
  EXPECT_FALSE(c->NextTypedUnit());  // a unit of another type reads as end of stream
  c->throw_inactivate = true;
  EXPECT_NO_THROW(c->SafeInactivate());
  EXPECT_FALSE(c->IsActive());
  EXPECT_FALSE(c->GetNextUnit());
}

TEST(Element, FailedActivationCanBeRetried) {
  Ptr<Counter> c(new Counter);
  c->fail_activate = 1;
  EXPECT_THROW(c->SafeActivate(), std::runtime_error);
  EXPECT_FALSE(c->IsActive());
  c->SafeActivate();
  EXPECT_EQ(c->activations, 2);
  EXPECT_TRUE(c->IsActive());
}

TEST(StreamUnit, GrowingKeepsValidBytesAndResetsOffset) {
  Ptr<detail::StreamUnit> u(new detail::StreamUnit(16));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(u->GetBlock()) % 4096, 0u);
  for (int i = 0; i < 16; ++i) u->GetBlock()[i] = static_cast<uint8_t>(i);
  u->SetDataOffset(4);
  u->SetValidSize(8);
  EXPECT_EQ(u->GetSize(), 8u);
  EXPECT_EQ(u->GetBuffer()[0], 4);
  u->SetValidSize(100);
  EXPECT_EQ(u->GetDataOffset(), 0u);
  EXPECT_EQ(u->GetSize(), 100u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(u->GetBuffer()[i], 4 + i);
}
