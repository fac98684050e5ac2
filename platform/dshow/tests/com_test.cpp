/*
 * Checks the object layer under the filters: the text form of GUIDs, reference counts and
 * interface queries for plain and aggregated objects, per-thread initialisation, and the filter
 * registry. Probe and Holder keep a shared live count, and the tests that create them expect it
 * back at zero. The registry is shared by the whole program, so its test marks its own entries,
 * filters every result down to them and unregisters them at the end.
 */
#include "dshow/com.h"

#include <gtest/gtest.h>

#include "dshow/filter_registry.h"
#include "dshow/media_type.h"

namespace {

using namespace dshow;

// Braces may be left out and hex digits may be lower case, but printing gives one form, upper case
// with braces. A short group, a wrong separator, a non-hex digit, parentheses and empty text are
// refused.
TEST(GuidTest, ParsesAndPrints) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"{9A847D50-9035-4052-A2DD-ACA40CFCF136}", true},
      {"9a847d50-9035-4052-a2dd-aca40cfcf136", true},
      {"{9A847D50-9035-4052-A2DD-ACA40CFCF13}", false},
      {"{9A847D50-9035-4052-A2DDXACA40CFCF136}", false},
      {"{9A847D50-9035-4052-A2DD-ACA40CFCF13G}", false},
      {"(9A847D50-9035-4052-A2DD-ACA40CFCF136)", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto g = GUID::Parse(c.text);
    EXPECT_EQ(g.has_value(), c.ok) << c.text;
    if (g) {
      EXPECT_EQ(g->ToString(), "{9A847D50-9035-4052-A2DD-ACA40CFCF136}") << c.text;
    }
  }
  auto g = GUID::Parse("{9A847D50-9035-4052-A2DD-ACA40CFCF136}");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Data1, 0x9A847D50u);
  EXPECT_EQ(g->Data2, 0x9035);
  EXPECT_EQ(g->Data3, 0x4052);
  // Data4 takes the last two groups byte by byte in text order: A2 DD, then AC A4 0C FC F1 36.
  EXPECT_EQ(g->Data4[0], 0xA2);
  EXPECT_EQ(g->Data4[7], 0x36);
  EXPECT_EQ(MEDIASUBTYPE_DOLBY_AC3.ToString(), "{E06D802C-DB46-11CF-B4D1-00805F6CBBEA}");
}

// Counts live objects so a leaked or doubly released reference shows.
int g_live = 0;

const IID IID_Probe{0x11111111, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};

class Probe : public CUnknown {
 public:
  explicit Probe(IUnknown* outer = nullptr) : CUnknown(outer) { ++g_live; }
  ~Probe() override { --g_live; }
  int value = 7;

 protected:
  // The pointer handed out is a Probe*, so callers must cast the void* back to exactly that.
  // AddRef here is the delegating one: inside an aggregate the new reference counts on the outer
  // object.
  HRESULT NonDelegatingQueryInterface(const IID& iid, void** out) override {
    if (iid == IID_Probe) {
      *out = this;
      AddRef();
      return S_OK;
    }
    return CUnknown::NonDelegatingQueryInterface(iid, out);
  }
};

TEST(ComTest, ReferenceCountingAndQuery) {
  {
    // A new object starts with no references; the ComPtr adds the first.
    ComPtr<Probe> p(new Probe);
    EXPECT_EQ(g_live, 1);
    ComPtr<IUnknown> unk;
    EXPECT_EQ(QueryInterfaceAs<IUnknown>(p.get(), IID_IUnknown, &unk), S_OK);
    ComPtr<Probe> again;
    EXPECT_EQ(QueryInterfaceAs<Probe>(unk.get(), IID_Probe, &again), S_OK);
    EXPECT_EQ(again->value, 7);
    ComPtr<Probe> none;
    // A refused query leaves the target empty and adds no reference, or the final count would not
    // reach zero.
    EXPECT_EQ(QueryInterfaceAs<Probe>(p.get(), GUID_NULL, &none), E_NOINTERFACE);
    EXPECT_FALSE(none);
    EXPECT_EQ(QueryInterfaceAs<Probe>(nullptr, IID_Probe, &none), E_POINTER);
    p.Reset();
    EXPECT_EQ(g_live, 1);  // still held by unk and again
  }
  EXPECT_EQ(g_live, 0);
}

const IID IID_Holder{0x22222222, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};

// An object that aggregates a Probe: it keeps the probe's own face and hands out its
// interface as one of its own.
class Holder : public CUnknown {
 public:
  // The probe gets the holder as its outer object, so its ordinary AddRef would count on the
  // holder and keep the holder alive for good. The holder therefore keeps the non-delegating face,
  // whose count is the probe's own.
  Holder() {
    ++g_live;
    inner = (new Probe(this))->NonDelegatingUnknown();
    inner->AddRef();
  }
  ~Holder() override {
    inner->Release();
    --g_live;
  }
  IUnknown* inner;

 protected:
  HRESULT NonDelegatingQueryInterface(const IID& iid, void** out) override {
    if (iid == IID_Holder) {
      *out = this;
      AddRef();
      return S_OK;
    }
    // Goes to the inner face, which answers for the probe itself. The probe's ordinary
    // QueryInterface would delegate back to this method without end.
    if (iid == IID_Probe) return inner->QueryInterface(iid, out);
    return CUnknown::NonDelegatingQueryInterface(iid, out);
  }
};

TEST(ComTest, AnAggregatedObjectCountsAndAnswersThroughItsOuterObject) {
  {
    ComPtr<Holder> holder(new Holder);
    EXPECT_EQ(g_live, 2);
    ComPtr<Probe> probe;
    ASSERT_EQ(QueryInterfaceAs<Probe>(holder.get(), IID_Probe, &probe), S_OK);
    EXPECT_EQ(probe->value, 7);
    // The probe's references are the holder's.
    EXPECT_EQ(probe->AddRef(), 3u);
    // One reference from the ComPtr, one from the query and one from AddRef make three. Releasing
    // through the holder undoes what was added through the probe, since both use one count.
    EXPECT_EQ(holder->Release(), 2u);
    // Asked through the probe, the holder answers, itself included.
    ComPtr<Holder> back;
    ASSERT_EQ(QueryInterfaceAs<Holder>(probe.get(), IID_Holder, &back), S_OK);
    EXPECT_EQ(back.get(), holder.get());
    ComPtr<IUnknown> a, b;
    ASSERT_EQ(QueryInterfaceAs<IUnknown>(probe.get(), IID_IUnknown, &a), S_OK);
    ASSERT_EQ(QueryInterfaceAs<IUnknown>(holder.get(), IID_IUnknown, &b), S_OK);
    // Object identity in COM: a query for IUnknown gives the same pointer whichever interface is
    // asked.
    EXPECT_EQ(a.get(), b.get());
    // The inner face answers for the probe alone and counts on it.
    void* own = nullptr;
    ASSERT_EQ(holder->inner->QueryInterface(IID_IUnknown, &own), S_OK);
    EXPECT_EQ(own, holder->inner);
    // The constructor's reference plus the query's made two, so one is left for the destructor.
    EXPECT_EQ(holder->inner->Release(), 1u);
    EXPECT_EQ(holder->inner->QueryInterface(IID_Holder, &own), E_NOINTERFACE);
    holder.Reset();
    EXPECT_EQ(g_live, 2);  // the probe's interface still holds the holder
  }
  EXPECT_EQ(g_live, 0);
}

// The first call on a thread gives S_OK and a nested one S_FALSE, and both need their own
// CoUninitialize. S_OK on the third call shows that the two calls balanced.
TEST(ComTest, CoInitializePairsPerThread) {
  EXPECT_EQ(CoInitialize(), S_OK);
  EXPECT_EQ(CoInitialize(), S_FALSE);
  CoUninitialize();
  CoUninitialize();
  EXPECT_EQ(CoInitialize(), S_OK);
  CoUninitialize();
}

FilterRegistration Reg(uint32_t d1, std::optional<std::u16string> name, uint32_t merit,
                       std::vector<TypePair> in, std::vector<TypePair> out) {
  FilterRegistration r;
  r.clsid = GUID{d1, 0x7777, 0x7777, {}};
  r.friendly_name = std::move(name);
  r.merit = merit;
  r.input_types = std::move(in);
  r.output_types = std::move(out);
  // The object is returned with one reference, which passes to the caller.
  r.create = [] {
    IUnknown* p = new Probe;
    p->AddRef();
    return p;
  };
  return r;
}

// Only this test's entries: other tests of the program install real filters.
std::vector<Moniker> Ours(std::vector<Moniker> all) {
  std::vector<Moniker> out;
  for (Moniker& m : all)
    if (m.Registration().clsid.Data2 == 0x7777) out.push_back(std::move(m));
  return out;
}

// Entry 2 lies one below the merit bound, and entry 4 has no PCM output, so both drop out. The
// others come in falling merit: 3 (preferred), 5 (normal), 1 (exactly at the bound). One matching
// pair in a list is enough, as entry 5 shows.
TEST(FilterRegistryTest, MatchesByTypesAndMeritBestFirst) {
  const TypePair ac3{MEDIATYPE_Audio, MEDIASUBTYPE_DOLBY_AC3};
  const TypePair pes{MEDIATYPE_MPEG2_PES, MEDIASUBTYPE_DOLBY_AC3};
  const TypePair pcm{MEDIATYPE_Audio, MEDIASUBTYPE_PCM};
  RegisterFilter(Reg(1, u"Low", 0x200001, {ac3}, {pcm}));
  RegisterFilter(Reg(2, u"Too low", 0x200000, {ac3}, {pcm}));
  RegisterFilter(Reg(3, std::nullopt, MERIT_PREFERRED, {pes}, {pcm}));
  RegisterFilter(Reg(4, u"No PCM out", MERIT_PREFERRED, {ac3}, {}));
  RegisterFilter(Reg(5, u"Normal", MERIT_NORMAL, {pcm, ac3}, {pcm}));

  auto found = Ours(EnumMatchingFilters({0x200001, {ac3, pes}, {pcm}}));
  std::vector<uint32_t> ids;
  for (const Moniker& m : found) ids.push_back(m.Registration().clsid.Data1);
  EXPECT_EQ(ids, (std::vector<uint32_t>{3, 5, 1}));

  std::u16string name;
  // A filter without a friendly name still matches; only reading the name fails.
  EXPECT_EQ(found[0].ReadFriendlyName(&name), E_FAIL);
  EXPECT_EQ(found[1].ReadFriendlyName(&name), S_OK);
  EXPECT_EQ(name, u"Normal");

  // Each bind gives a new instance.
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(found[1].BindToObject(IID_Probe, &a), S_OK);
  ASSERT_EQ(found[1].BindToObject(IID_Probe, &b), S_OK);
  EXPECT_NE(a, b);
  EXPECT_EQ(g_live, 2);
  // One Release must destroy each instance, so the bind may not keep the reference that create
  // returned.
  static_cast<Probe*>(a)->Release();
  static_cast<Probe*>(b)->Release();
  EXPECT_EQ(g_live, 0);
  void* c = nullptr;
  // The instance is created before its interface is asked for, so a refused query has to destroy
  // it again.
  EXPECT_EQ(found[1].BindToObject(GUID_NULL, &c), E_NOINTERFACE);
  EXPECT_EQ(g_live, 0);

  // Re-registering a class id replaces it.
  RegisterFilter(Reg(5, u"Renamed", MERIT_NORMAL, {ac3}, {pcm}));
  // Without the PES pair entry 3 no longer matches, which leaves 5 and 1.
  found = Ours(EnumMatchingFilters({0x200001, {ac3}, {pcm}}));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].ReadFriendlyName(&name), S_OK);
  EXPECT_EQ(name, u"Renamed");

  // Entries 2 and 4 were never found above but were registered all the same, so removing them
  // succeeds too.
  for (uint32_t id : {1u, 2u, 3u, 4u, 5u})
    EXPECT_TRUE(UnregisterFilter(GUID{id, 0x7777, 0x7777, {}}));
  EXPECT_FALSE(UnregisterFilter(GUID{1, 0x7777, 0x7777, {}}));
  EXPECT_TRUE(Ours(EnumMatchingFilters({0x200001, {ac3}, {pcm}})).empty());
}

}  // namespace
