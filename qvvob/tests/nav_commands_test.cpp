// Navigation commands: the factory's choice of kind, the field accessors of each kind, and
// carrying out set, compare-and-set and set-system commands against a register file.
#include "qvvob/nav_commands.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

using Cmd8 = std::array<uint8_t, 8>;

// A player's registers: 16 general and 24 system registers of 16 bits.
class Registers : public qvvob::NavigationRegisters {
 public:
  struct General : qvvob::GeneralRegister {
    uint16_t GetValue() const override { return value; }
    // Keeps only the low 16 bits of the 32-bit input, so 65537 is stored as 1 and -1 as 0xFFFF.
    void SetValue(int32_t v) override { value = uint16_t(v); }
    void SetCounterMode(bool c) override { counter = c; }
    uint16_t value = 0;
    bool counter = false;
  };
  struct System : qvvob::SystemRegister {
    uint16_t GetValue() const override { return value; }
    void SetMaskedValue(uint16_t v, uint16_t mask) override {
      // Bits set in the mask come from v and the rest keep their old state: 0x00FF written with v
      // 0x0500 and mask 0x0F00 becomes 0x05FF.
      value = uint16_t((value & ~mask) | (v & mask));
      ++writes;
    }
    void SetValue(uint16_t v) override {
      value = v;
      ++writes;
    }
    uint16_t value = 0;
    // Counts calls to either setter. A register that is rewritten with the value it already held
    // still shows up here, which comparing values alone would miss.
    int writes = 0;
  };
  Registers() {
    for (auto& g : gprm) g = new General;
    for (auto& s : sprm) s = new System;
  }
  qvvob::GeneralRegisterPtr GetGeneralRegister(int i) override {
    // An index outside the range yields a null pointer, not an out-of-bounds access; the system
    // registers below do the same with their limit of 24.
    return i >= 0 && i < 16 ? gprm[size_t(i)] : nullptr;
  }
  qvvob::SystemRegisterPtr GetSystemRegister(int i) override {
    return i >= 0 && i < 24 ? sprm[size_t(i)] : nullptr;
  }
  // Direct access for test set-up and checks. It does no range check and bypasses the setters, so
  // assigning through G or S leaves the write count and the counter flag alone.
  uint16_t& G(int i) { return gprm[size_t(i)]->value; }
  uint16_t& S(int i) { return sprm[size_t(i)]->value; }
  // Held by their concrete types, not the interface types, so that tests can reach counter and
  // writes.
  std::array<boost::intrusive_ptr<General>, 16> gprm;
  std::array<boost::intrusive_ptr<System>, 24> sprm;
};

// Gives null when the object does not offer interface T, so the result also serves as a yes-or-no
// test of what a command supports.
template <class T>
boost::intrusive_ptr<T> As(const qvvob::CMDPtr& c) {
  return boost::dynamic_pointer_cast<T>(c);
}

TEST(NavCommands, FactoryChoosesTheKind) {
  struct Case {
    Cmd8 bytes;
    // A sum of interface bits: 1 go-to, 2 link, 4 jump, 8 compare, 16 set-system, 32 set. For
    // example 42 = 32 + 8 + 2 and 12 = 8 + 4.
    int type;  // 0: no command
  };
  // Rows pair up to show what the second byte adds: {0x00, 0x01} is a plain go-to, 1, while {0x00,
  // 0x31} also carries a comparison, 1 + 8 = 9.
  const Case cases[] = {
      {{0x00, 0x01, 0, 0, 0, 0, 0, 5}, 1},  {{0x00, 0x31, 0, 0, 0, 0, 0, 5}, 9},
      {{0x30, 0x02, 0, 0, 0, 0, 0, 0}, 4},  {{0x30, 0x22, 0, 0, 0, 0, 0, 0}, 12},
      {{0x20, 0x04, 0, 0, 0, 0, 0, 0}, 2},  {{0x20, 0x24, 0, 0, 0, 0, 0, 0}, 10},
      {{0x51, 0x00, 0, 0, 0, 0, 0, 0}, 16}, {{0x51, 0x04, 0, 0, 0, 0, 0, 0}, 18},
      {{0x51, 0x10, 0, 0, 0, 0, 0, 0}, 24}, {{0x61, 0x00, 0, 0, 0, 0, 0, 0}, 32},
      {{0x61, 0x04, 0, 0, 0, 0, 0, 0}, 34}, {{0x61, 0x20, 0, 0, 0, 0, 0, 0}, 40},
      {{0x80, 0x00, 0, 0, 0, 0, 0, 0}, 42}, {{0xA0, 0x00, 0, 0, 0, 0, 0, 0}, 42},
      {{0xC0, 0x00, 0, 0, 0, 0, 0, 0}, 0},  {{0xE0, 0x00, 0, 0, 0, 0, 0, 0}, 42},
  };
  for (const Case& c : cases) {
    // Packs the first two bytes into one number for the failure message: 0x51, 0x04 prints as
    // 20740.
    SCOPED_TRACE(int(c.bytes[0]) * 256 + c.bytes[1]);
    qvvob::CMDPtr cmd = qvvob::detail::CreateCommand(c.bytes.data());
    if (!c.type) {
      EXPECT_FALSE(cmd);
      continue;
    }
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->GetType(), c.type);
    // The type bits tell exactly which interfaces the object offers.
    EXPECT_EQ(bool(As<qvvob::CMD_GoTo>(cmd)), bool(c.type & 1));
    EXPECT_EQ(bool(As<qvvob::CMD_Link>(cmd)), bool(c.type & 2));
    EXPECT_EQ(bool(As<qvvob::CMD_Jump>(cmd)), bool(c.type & 4));
    EXPECT_EQ(bool(As<qvvob::CMD_Compare>(cmd)), bool(c.type & 8));
    EXPECT_EQ(bool(As<qvvob::CMD_SetSystem>(cmd)), bool(c.type & 16));
    EXPECT_EQ(bool(As<qvvob::CMD_Set>(cmd)), bool(c.type & 32));
  }
  // Three kinds share type 42, so the table above cannot tell them apart; only a cast to the
  // concrete class can.
  Cmd8 s = {0xA0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(As<qvvob::CMD_CompareAndSetLinkSIns>(qvvob::detail::CreateCommand(s.data())));
  s[0] = 0xE0;
  EXPECT_TRUE(As<qvvob::CMD_CompareSetAndLinkSIns>(qvvob::detail::CreateCommand(s.data())));
  s[0] = 0x80;
  EXPECT_TRUE(As<qvvob::CMD_SetCompareLinkSIns>(qvvob::detail::CreateCommand(s.data())));
}

TEST(NavCommands, GoToJumpAndLinkFields) {
  Cmd8 g = {0x00, 0x01, 0, 0, 0, 0, 0, 5};
  auto go = As<qvvob::CMD_GoTo>(qvvob::detail::CreateCommand(g.data()));
  EXPECT_EQ(go->GetGoToOperation(), 1);
  EXPECT_EQ(go->GetGoToLine(), 5);
  EXPECT_EQ(go->GetParentalLevel(), 0);
  EXPECT_FALSE(go->Execute());
  // The level is the low four bits of byte 6, so 0x24 gives 4, and the line number is still the
  // last byte.
  Cmd8 g3 = {0x00, 0x03, 0, 0, 0, 0, 0x24, 9};
  go = As<qvvob::CMD_GoTo>(qvvob::detail::CreateCommand(g3.data()));
  EXPECT_EQ(go->GetParentalLevel(), 4);
  EXPECT_EQ(go->GetGoToLine(), 9);

  // One set of bytes serves several operations, and the operation in byte 1 decides how they are
  // read. Under operation 6 byte 4, 0x85, gives title set 5 without its top bit, and the resume
  // cell reads 0; under operation 8 below the same byte is the resume cell, whole.
  Cmd8 j = {0x30, 0x06, 0x80, 0x07, 0x85, 0xC3, 0, 0};
  auto jump = As<qvvob::CMD_Jump>(qvvob::detail::CreateCommand(j.data()));
  EXPECT_EQ(jump->GetJumpOperation(), 6);
  EXPECT_EQ(jump->GetJumpDomain(), 1);
  EXPECT_EQ(jump->GetJumpMenu(), 3);
  EXPECT_EQ(jump->GetJumpProgramChain(), 7);
  EXPECT_EQ(jump->GetJumpTitleSet(), 5);
  EXPECT_EQ(jump->GetJumpTitleSetTitle(), 7);
  EXPECT_EQ(jump->GetResumeCell(), 0);
  j[1] = 0x02;
  jump = As<qvvob::CMD_Jump>(qvvob::detail::CreateCommand(j.data()));
  // 0xFFFF is the answer for an operation that has no domain; 0 would not be distinct from a real
  // number. The title is byte 5 without its top bit: 0xC3 becomes 0x43.
  EXPECT_EQ(jump->GetJumpDomain(), 0xFFFF);
  EXPECT_EQ(jump->GetJumpTitle(), 0x43);
  j[1] = 0x08;
  jump = As<qvvob::CMD_Jump>(qvvob::detail::CreateCommand(j.data()));
  EXPECT_EQ(jump->GetResumeCell(), 0x85);
  j[1] = 0x05;
  jump = As<qvvob::CMD_Jump>(qvvob::detail::CreateCommand(j.data()));
  EXPECT_EQ(jump->GetJumpPart(), 0x007);

  // Byte 6 would give button 0x80 >> 2 = 32 if it were read as one, but under operation 4 it
  // belongs to the program chain number, so the button must be 0.
  Cmd8 l = {0x20, 0x04, 0, 0, 0, 0, 0x80, 0x05};
  auto link = As<qvvob::CMD_Link>(qvvob::detail::CreateCommand(l.data()));
  EXPECT_EQ(link->GetLinkOperation(), 4);
  EXPECT_EQ(link->GetLinkProgramChain(), 5);
  EXPECT_EQ(link->GetLinkButton(), 0);
  // The button sits in the upper six bits of byte 6, 0x0C >> 2 = 3, and the sub-instruction is in
  // the last byte, 0x0D = 13.
  Cmd8 sub = {0x20, 0x01, 0, 0, 0, 0, 0x0C, 0x0D};
  link = As<qvvob::CMD_Link>(qvvob::detail::CreateCommand(sub.data()));
  EXPECT_EQ(link->GetLinkSubInstruction(), 13);
  EXPECT_EQ(link->GetLinkButton(), 3);
  // 13 is accepted above, but 14 is answered with 0.
  sub[7] = 14;
  EXPECT_EQ(As<qvvob::CMD_Link>(qvvob::detail::CreateCommand(sub.data()))->GetLinkSubInstruction(),
            0);
  // In a sub-instruction kind the link is only a sub-instruction.
  Cmd8 sins = {0x80, 0x07, 0, 0, 0, 0, 0x08, 0x01};
  // The low bits of byte 1 are 7 here, yet the operation must read 1. The cell must read 0
  // although the last byte is 1, since that byte is the sub-instruction.
  auto s2 = As<qvvob::CMD_Link>(qvvob::detail::CreateCommand(sins.data()));
  EXPECT_EQ(s2->GetLinkOperation(), 1);
  EXPECT_EQ(s2->GetLinkSubInstruction(), 1);
  EXPECT_EQ(s2->GetLinkButton(), 2);
  EXPECT_EQ(s2->GetLinkCell(), 0);
}

TEST(NavCommands, SetOperations) {
  struct Case {
    int op;
    uint16_t target, source;
    int result;
  };
  // Division and remainder by 0 give 0, as does a random draw with source 0. Operations 9 to 11
  // are bitwise: 12 and 10 give 8 (and), 14 (or), 6 (exclusive or). 0 and 12 are not set
  // operations. Operation 2, the swap, changes both registers and has its own test.
  const Case cases[] = {
      {1, 9, 4, 4},     {3, 9, 4, 13},   {4, 9, 4, 5}, {5, 9, 4, 36}, {6, 9, 4, 2},
      {6, 9, 0, 0},     {7, 9, 4, 1},    {7, 9, 0, 0}, {8, 9, 0, 0},  {9, 12, 10, 8},
      {10, 12, 10, 14}, {11, 12, 10, 6}, {0, 9, 4, 0}, {12, 9, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    // target g2, source general register g5
    Cmd8 b = {uint8_t(0x60 | c.op), 0, 0, 0x02, 0, 0x05, 0, 0};
    boost::intrusive_ptr<Registers> regs(new Registers);
    regs->G(2) = c.target;
    regs->G(5) = c.source;
    auto set = As<qvvob::CMD_Set>(qvvob::detail::CreateCommand(b.data()));
    ASSERT_TRUE(set);
    EXPECT_EQ(set->ComputeSetResult(), 0);  // no context yet: register values read as 0
    EXPECT_FALSE(set->Execute());           // and nothing to write to
    ASSERT_TRUE(set->SetContext(regs));
    EXPECT_EQ(set->GetSetTargetValue(), c.target);
    EXPECT_EQ(set->GetSetSourceValue(), c.source);
    EXPECT_EQ(set->ComputeSetResult(), c.result);
    // Separates a computed 0 from no operation: 9 / 0 succeeds and writes 0, while operations 0
    // and 12 fail and leave the target at 9.
    EXPECT_EQ(set->Execute(), c.op >= 1 && c.op <= 11);
    EXPECT_EQ(regs->G(2), c.op >= 1 && c.op <= 11 ? c.result : c.target);
  }
  // Random values stay within 1 to the source value.
  Cmd8 r = {0x78, 0, 0, 0x01, 0x00, 0x06, 0, 0};
  // 0x78 is operation 8 with bit 0x10 set, which makes the source the immediate 0x0006 instead of
  // a register; the target is g1.
  auto rnd = As<qvvob::CMD_Set>(qvvob::detail::CreateCommand(r.data()));
  boost::intrusive_ptr<Registers> regs(new Registers);
  rnd->SetContext(regs);
  // g1 starts at 0, below the allowed range, so the first pass also proves that a value was
  // written. Only the bounds are checked, not that each of the six values turns up.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(rnd->Execute());
    ASSERT_GE(regs->G(1), 1);
    ASSERT_LE(regs->G(1), 6);
  }
}

TEST(NavCommands, SwapAndSystemSources) {
  boost::intrusive_ptr<Registers> regs(new Registers);
  regs->G(2) = 11;
  regs->G(5) = 22;
  Cmd8 swap = {0x62, 0, 0, 0x02, 0, 0x05, 0, 0};
  auto s = As<qvvob::CMD_Set>(qvvob::detail::CreateCommand(swap.data()));
  s->SetContext(regs);
  ASSERT_TRUE(s->Execute());
  EXPECT_EQ(regs->G(2), 22);
  EXPECT_EQ(regs->G(5), 11);
  // From a system register the swap is a move: no general register of that number changes.
  regs->S(4) = 33;
  // In source byte 0x84 the top bit selects the system registers and the remaining bits give
  // number 4.
  Cmd8 sys = {0x62, 0, 0, 0x02, 0, 0x84, 0, 0};
  s = As<qvvob::CMD_Set>(qvvob::detail::CreateCommand(sys.data()));
  s->SetContext(regs);
  EXPECT_TRUE(s->IsSetSourceSystem());
  EXPECT_EQ(s->GetSetSourceRegister(), 4);
  ASSERT_TRUE(s->Execute());
  EXPECT_EQ(regs->G(2), 33);
  // Writing the old target back by number alone would leave 11 in g4, so it must still be 0.
  EXPECT_EQ(regs->G(4), 0);
  EXPECT_EQ(regs->S(4), 33);
}

TEST(NavCommands, CompareAndSet) {
  struct Case {
    int op;
    uint16_t a, b;
    bool holds;
  };
  // Operation 1 tests for common bits: 6 & 3 = 2 holds, 4 & 3 = 0 does not. Equal operands
  // separate 4 (greater or equal) from 5 (greater).
  const Case cases[] = {
      {1, 6, 3, true}, {1, 4, 3, false}, {2, 7, 7, true}, {3, 7, 7, false},
      {4, 7, 7, true}, {5, 7, 7, false}, {6, 6, 7, true}, {7, 7, 7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    // if (g3 <op> imm b) g4 = 1
    Cmd8 b = {0x71, uint8_t(0x80 | (c.op << 4)), 0x03, 0x04, 0x00, 0x01, 0, uint8_t(c.b)};
    // Bit 0x80 of byte 1 makes the comparand immediate and the operation sits in the three bits
    // below it, so operation 2 gives 0xA0.
    auto cs = As<qvvob::CMD_CompareSet>(qvvob::detail::CreateCommand(b.data()));
    ASSERT_TRUE(cs);
    boost::intrusive_ptr<Registers> regs(new Registers);
    regs->G(3) = c.a;
    // 99 is neither the value to be set nor a register's initial 0, so it shows that a failed
    // condition left g4 alone.
    regs->G(4) = 99;
    cs->SetContext(regs);
    EXPECT_EQ(cs->GetCompareOperandValue(), c.b);
    EXPECT_EQ(cs->EvaluateCompare(), c.holds);
    // True even when the condition fails: skipping the set counts as having carried out the
    // command.
    EXPECT_TRUE(cs->Execute());
    EXPECT_EQ(regs->G(4), c.holds ? 1 : 99);
  }
  // Kinds that do not evaluate answer no condition.
  Cmd8 cg = {0x00, 0xA1, 0, 0x03, 0x00, 0x07, 0, 1};
  // The comparison encoded here, g3 equal to 7, would hold with the value set below, so the false
  // answer comes from the kind of command and not from the numbers.
  auto go = As<qvvob::CMD_Compare>(qvvob::detail::CreateCommand(cg.data()));
  boost::intrusive_ptr<Registers> regs(new Registers);
  regs->G(3) = 7;
  go->SetContext(regs);
  EXPECT_FALSE(go->EvaluateCompare());
  EXPECT_EQ(go->GetCompareValue(), 0);
  EXPECT_EQ(go->GetCompareOperandValue(), 7);
  EXPECT_EQ(go->GetCompareRegister(), 3);
}

TEST(NavCommands, SetSystemWritesTheSystemRegisters) {
  struct Case {
    const char* name;
    Cmd8 bytes;
    int reg;  // system register expected to change, -1 none
    uint16_t want;
  };
  // In the stream bytes the top bit means "change this one": 0x85 sets stream 5, and the 0x00
  // beside it leaves the audio register unwritten. The mixing row feeds 0x1FFF and expects only
  // the bits of 0x1C1C to get through.
  const Case cases[] = {
      {"sub-picture stream only", {0x51, 0, 0, 0x00, 0x85, 0x00, 0, 0}, 2, 5},
      {"audio stream", {0x51, 0, 0, 0x82, 0x00, 0x00, 0, 0}, 1, 2},
      {"navigation timer", {0x52, 0, 0x00, 0x3C, 0x80, 0x07, 0, 0}, 9, 60},
      {"mixing mode", {0x54, 0, 0, 0, 0x1F, 0xFF, 0, 0}, 11, 0x1C1C},
      {"highlight button 3", {0x56, 0, 0, 0, 0x0C, 0, 0, 0}, 8, 3 << 10},
      {"unknown operation 5", {0x55, 0, 0, 0, 0, 0, 0, 0}, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ss = As<qvvob::CMD_SetSystem>(qvvob::detail::CreateCommand(c.bytes.data()));
    ASSERT_TRUE(ss);
    boost::intrusive_ptr<Registers> regs(new Registers);
    ss->SetContext(regs);
    EXPECT_EQ(ss->Execute(), c.reg >= 0);
    // Register 10 is exempt in the timer row, because that command may write it along with
    // register 9. Elsewhere the write count catches a stray write of 0 too.
    for (int r = 0; r < 24; ++r) {
      if (r == c.reg) {
        EXPECT_EQ(regs->S(r), c.want) << r;
      } else if (!(c.reg == 9 && r == 10)) {
        EXPECT_EQ(regs->sprm[size_t(r)]->writes, 0) << r;
      }
    }
  }
  // Register forms read general registers: the highlight comes in place in bits 15-10.
  boost::intrusive_ptr<Registers> regs(new Registers);
  // 0x1400 is 5 << 10, button 5 already in place, so it must reach system register 8 without being
  // shifted again.
  regs->G(6) = 0x1400;
  Cmd8 hl = {0x46, 0, 0, 0, 0, 0x06, 0, 0};
  auto ss = As<qvvob::CMD_SetSystem>(qvvob::detail::CreateCommand(hl.data()));
  EXPECT_EQ(ss->GetHighlightButton(), 0);  // no context: register forms read 0
  ss->SetContext(regs);
  EXPECT_EQ(ss->GetHighlightButtonRegister(), 6);
  EXPECT_EQ(ss->GetHighlightButton(), 0x1400);
  ASSERT_TRUE(ss->Execute());
  EXPECT_EQ(regs->S(8), 0x1400);
  // Register mode: value and counter flag.
  Cmd8 mode = {0x53, 0, 0x00, 0x2A, 0, 0x87, 0, 0};
  // Byte 5, 0x87, holds two things: register number 7 in its low bits and the counter flag in its
  // top bit. The value 0x2A comes from bytes 2 and 3.
  ss = As<qvvob::CMD_SetSystem>(qvvob::detail::CreateCommand(mode.data()));
  ss->SetContext(regs);
  ASSERT_TRUE(ss->Execute());
  EXPECT_EQ(regs->G(7), 0x2A);
  EXPECT_TRUE(regs->gprm[7]->counter);
}

TEST(NavCommands, DetachedCommandsAreNeutral) {
  Cmd8 j = {0x30, 0x06, 0x80, 0x07, 0x85, 0xC3, 0, 0};
  qvvob::CMDPtr cmd = qvvob::detail::CreateCommand(j.data());
  // Detaching through the base pointer affects the same object that is cast to a jump below. These
  // bytes gave operation 6 and domain 1 while attached.
  cmd->Detach();
  auto jump = As<qvvob::CMD_Jump>(cmd);
  EXPECT_FALSE(jump->IsValid());
  EXPECT_EQ(jump->GetJumpOperation(), 0);
  EXPECT_EQ(jump->GetJumpDomain(), 0xFFFF);
  EXPECT_FALSE(jump->SetContext(new Registers));
  Cmd8 s = {0x71, 0, 0, 0x02, 0, 0x05, 0, 0};
  auto set = As<qvvob::CMD_Set>(qvvob::detail::CreateCommand(s.data()));
  set->SetContext(new Registers);
  // The context is set first, so the failure of Execute is due to the detach and not to missing
  // registers.
  set->Detach();
  EXPECT_FALSE(set->Execute());
  // The source is the immediate 5, which needs no registers, so 0 shows that the command bytes
  // themselves are no longer read.
  EXPECT_EQ(set->GetSetSourceValue(), 0);
  EXPECT_FALSE(set->IsSetSourceImmediate());
}

}  // namespace
