// Navigation commands as views over their 8 bytes. One core holds the bytes and the register
// context; one part per command family (go-to, jump, link, compare, set, set-system) decodes
// its fields, and each command kind joins the parts it is made of. Field positions that
// differ between kinds are chosen by the kind.
#include "qvvob/nav_commands.h"

#include <cstdlib>
#include <ctime>

namespace qvvob {
namespace detail {
namespace {

// Fixed at construction by the concrete class. The parts consult it because the same field sits in
// different bytes in different kinds.
enum class Kind {
  kGoTo,
  kLink,
  kJump,
  kSetSystem,
  kSet,
  kCompareGoTo,
  kCompareLink,
  kCompareJump,
  kSetSystemLink,
  kCompareSetSystem,
  kSetLink,
  kCompareSet,
  kSetCompareLinkSIns,
  kCompareAndSetLinkSIns,
  kCompareSetAndLinkSIns,
};

// True for the three kinds that combine set, compare and a link sub-instruction. Their low nibble
// of byte 1 names a register, so it cannot be read as a link operation.
bool IsLinkSIns(Kind k) {
  return k == Kind::kSetCompareLinkSIns || k == Kind::kCompareAndSetLinkSIns ||
         k == Kind::kCompareSetAndLinkSIns;
}

}  // namespace

// Inherited virtually by each part, so a command joined from several parts has a single bytes_,
// kind_ and context_. Once detached, B and W read as 0, and methods where 0 would mislead test
// IsValid first.
class CommandCore : public virtual qvvob::CMD {
 public:
  ~CommandCore() override { bytes_ = nullptr; }
  bool IsValid() const override { return bytes_ != nullptr; }
  void Detach() override { bytes_ = nullptr; }
  // A detached command refuses a context. A null context is accepted and simply clears the old
  // one.
  bool SetContext(const NavigationRegistersPtr& context) override {
    if (!bytes_) return false;
    context_ = context;
    return true;
  }

 protected:
  // Called from the bodies of the concrete constructors: the virtual base is default-constructed
  // first, and this then fills it in.
  void Init(const uint8_t* bytes, Kind kind) {
    bytes_ = bytes;
    kind_ = kind;
  }
  // The index is not checked: callers keep to 0-7 here and to 0-6 in W, which reads two bytes.
  int B(int i) const { return bytes_ ? bytes_[i] : 0; }
  // High byte first and unsigned: 0x12 0x34 gives 0x1234, and the result lies between 0 and 65535.
  int W(int i) const { return bytes_ ? (bytes_[i] << 8 | bytes_[i + 1]) : 0; }
  // A missing context or register reads as 0, so a caller cannot tell it from a register holding
  // 0. The setters below report that case with false.
  int Gpr(int index) const {
    if (!context_) return 0;
    GeneralRegisterPtr r = context_->GetGeneralRegister(index);
    return r ? r->GetValue() : 0;
  }
  int Spr(int index) const {
    if (!context_) return 0;
    SystemRegisterPtr r = context_->GetSystemRegister(index);
    return r ? r->GetValue() : 0;
  }
  // Const because the write changes a register of the shared context, not the command.
  bool SetGpr(int index, int32_t value) const {
    GeneralRegisterPtr r = context_ ? context_->GetGeneralRegister(index) : nullptr;
    if (!r) return false;
    r->SetValue(value);
    return true;
  }
  // Value and mask are both cut to 16 bits before they reach the register. The mask names the
  // field concerned, so callers pass the value already in its place within the register.
  bool SetSprMasked(int index, int value, int mask) const {
    SystemRegisterPtr r = context_ ? context_->GetSystemRegister(index) : nullptr;
    if (!r) return false;
    r->SetMaskedValue(static_cast<uint16_t>(value), static_cast<uint16_t>(mask));
    return true;
  }
  bool SetSpr(int index, int value) const {
    SystemRegisterPtr r = context_ ? context_->GetSystemRegister(index) : nullptr;
    if (!r) return false;
    r->SetValue(static_cast<uint16_t>(value));
    return true;
  }
  bool HasContext() const { return context_ != nullptr; }

  // Borrowed, not owned: the creator of the command must keep the 8 bytes alive until Detach or
  // destruction.
  const uint8_t* bytes_ = nullptr;
  Kind kind_ = Kind::kGoTo;
  NavigationRegistersPtr context_;
};

// Decodes go-to fields from bytes 1, 6 and 7, which leaves bytes 3 to 5 for the comparison in
// CMD_CompareGoTo.
class GoToPart : public virtual qvvob::CMD_GoTo, public virtual CommandCore {
 public:
  // The mask is needed because the upper half of byte 1 belongs to the comparison: 0x23 is go-to
  // operation 3 under compare operator 2. Unknown operations read as 0.
  int GetGoToOperation() const override {
    const int op = B(1) & 0xF;
    return op >= 1 && op <= 3 ? op : 0;
  }
  // Operation 2 carries no line, so it gives 0.
  int GetGoToLine() const override {
    const int op = GetGoToOperation();
    return op == 1 || op == 3 ? B(7) : 0;
  }
  int GetParentalLevel() const override { return GetGoToOperation() == 3 ? B(6) & 0xF : 0; }
};

// Decodes jump fields from bytes 1 to 5. Which bytes mean what depends on the operation, so each
// getter checks it and gives 0 for operations that lack its field.
class JumpPart : public virtual qvvob::CMD_Jump, public virtual CommandCore {
 public:
  // Values such as 4, 7 and 9 are not jump operations and give 0, which also empties the getters
  // that depend on it.
  int GetJumpOperation() const override {
    const int op = B(1) & 0xF;
    return op == 1 || op == 2 || op == 3 || op == 5 || op == 6 || op == 8 ? op : 0;
  }
  int GetJumpTitle() const override { return GetJumpOperation() == 2 ? B(5) & 0x7F : 0; }
  // Ten bits across bytes 2 and 3: 0x04 0x05 gives 5, as the higher bits are masked off.
  int GetJumpPart() const override { return GetJumpOperation() == 5 ? W(2) & 0x3FF : 0; }
  int GetJumpProgramChain() const override { return SystemSpace() ? W(2) & 0x7FFF : 0; }
  // Returns 0xFFFF where there is no domain, because 0 is a real answer. The top two bits of byte
  // 5 pick the entry, and 1 and 3 both map to 1. A byte of 0x83 gives domain 2, and its low half
  // gives menu 3.
  int GetJumpDomain() const override {
    if (!SystemSpace()) return 0xFFFF;
    static const int kDomain[4] = {0, 1, 2, 1};
    return kDomain[B(5) >> 6];
  }
  int GetJumpMenu() const override { return SystemSpace() ? B(5) & 0xF : 0; }
  // The title sits in byte 5 for operations 3 and 5, but in byte 3 for operation 6, where byte 5
  // holds the domain and menu.
  int GetJumpTitleSetTitle() const override {
    const int op = GetJumpOperation();
    if (op == 3 || op == 5) return B(5) & 0x7F;
    return op == 6 ? B(3) & 0x7F : 0;
  }
  int GetJumpTitleSet() const override { return GetJumpOperation() == 6 ? B(4) & 0x7F : 0; }
  // Byte 4 has two uses: the title set under operation 6 and the resume cell under operation 8.
  int GetResumeCell() const override { return GetJumpOperation() == 8 ? B(4) : 0; }

 private:
  // Operations 6 and 8 are the two that carry a program chain, domain and menu.
  bool SystemSpace() const {
    const int op = GetJumpOperation();
    return op == 6 || op == 8;
  }
};

// Decodes link fields, all in bytes 6 and 7 apart from the operation itself. The same two bytes
// are split differently for each operation.
class LinkPart : public virtual qvvob::CMD_Link, public virtual CommandCore {
 public:
  // The sub-instruction kinds report operation 1 whatever byte 1 holds. The validity test has to
  // come first, since kind_ survives Detach and would otherwise still give 1.
  int GetLinkOperation() const override {
    if (!IsValid()) return 0;
    if (IsLinkSIns(kind_)) return 1;
    const int op = B(1) & 0xF;
    return op == 1 || (op >= 4 && op <= 7) ? op : 0;
  }
  int GetLinkProgramChain() const override { return Plain(4) ? W(6) & 0x7FFF : 0; }
  // The button is the top six bits of byte 6. Operation 4 is left out because its program chain
  // number runs through that byte. For operation 5, bytes 0x0D 0x05 give button 3 here and part
  // 261 from GetLinkPart.
  int GetLinkButton() const override {
    const int op = GetLinkOperation();
    return op == 1 || op == 5 || op == 6 || op == 7 ? B(6) >> 2 : 0;
  }
  int GetLinkPart() const override { return Plain(5) ? W(6) & 0x3FF : 0; }
  int GetLinkProgram() const override { return Plain(6) ? B(7) & 0x7F : 0; }
  int GetLinkCell() const override { return Plain(7) ? B(7) : 0; }
  // Lets through the listed codes and turns the gaps, such as 4, 8, 14 and 15, into 0.
  int GetLinkSubInstruction() const override {
    if (GetLinkOperation() != 1) return 0;
    switch (const int s = B(7)) {
      case 1:
      case 2:
      case 3:
      case 5:
      case 6:
      case 7:
      case 9:
      case 10:
      case 11:
      case 12:
      case 13:
      case 16:
        return s;
      default:
        return 0;
    }
  }

 private:
  // In the sub-instruction kinds only the sub-instruction and button are there.
  bool Plain(int op) const { return !IsLinkSIns(kind_) && GetLinkOperation() == op; }
};

// Decodes the set fields and, for kSet and kCompareSet, carries them out. Other kinds can be
// decoded, but their register values read as 0.
class SetPart : public virtual qvvob::CMD_Set, public virtual CommandCore {
 public:
  // The low nibble of byte 0; bit 4 above it is the immediate flag. 0x73 is operation 3, an
  // addition, with an immediate source.
  int GetSetOperation() const override {
    const int op = B(0) & 0xF;
    return op >= 1 && op <= 11 ? op : 0;
  }
  // Works out the new target value without writing it. Operations 1 and 2 both give the source,
  // because the second half of the swap belongs to ExecuteSet.
  int ComputeSetResult() const override {
    if (!Executes()) return 0;
    const int32_t t = GetSetTargetValue();
    const int32_t s = GetSetSourceValue();
    switch (GetSetOperation()) {
      case 1:
      case 2:
        return s;
      case 3:
        return t + s;
      case 4:
        return t - s;
      case 5:
        return t * s;
      // A zero divisor would fault: the result is then 0.
      case 6:
        return s ? t / s : 0;
      case 7:
        return s ? t % s : 0;
      // The generator's range is fixed at 15 bits whatever the C library's RAND_MAX.
      case 8:
        // Gives 1 to s: with s at 6, a draw of 32767 leaves remainder 1 and the result is 2. Each
        // call draws again, so asking for the result and then executing may give different
        // numbers.
        return s ? (std::rand() % 32768) % s + 1 : 0;
      case 9:
        return t & s;
      case 10:
        return t | s;
      case 11:
        return t ^ s;
      default:
        return 0;
    }
  }
  // Kinds with a sub-instruction name the target in byte 1, the others in byte 3. In
  // kSetCompareLinkSIns the same nibble is also the compare register, so the register being set is
  // the one compared.
  int GetSetTarget() const override {
    if (!IsValid()) return 0;
    return (kind_ == Kind::kSet || kind_ == Kind::kSetLink || kind_ == Kind::kCompareSet)
               ? B(3) & 0xF
               : B(1) & 0xF;
  }
  int GetSetTargetValue() const override { return Executes() ? Gpr(GetSetTarget()) : 0; }
  // Bit 7 of the source byte separates system registers (set) from general ones (clear). Without
  // the validity test a detached command, whose bytes read as 0, would claim a general source.
  bool IsSetSourceGeneral() const override {
    return IsValid() && !IsSetSourceImmediate() && !(SourceByte() & 0x80);
  }
  bool IsSetSourceSystem() const override {
    return IsValid() && !IsSetSourceImmediate() && (SourceByte() & 0x80);
  }
  bool IsSetSourceImmediate() const override { return (B(0) & 0x10) != 0; }
  // Drops the system flag and keeps five bits: 0x85 is system register 5.
  int GetSetSourceRegister() const override {
    return IsValid() && !IsSetSourceImmediate() ? SourceByte() & 0x1F : 0;
  }
  int GetSetSourceValue() const override {
    if (!IsValid()) return 0;
    // In kSetCompareLinkSIns bytes 4 and 5 belong to the compare operand, so the immediate source
    // lies in bytes 2 and 3. It is available without a context, unlike a register source.
    if (IsSetSourceImmediate()) return W(kind_ == Kind::kSetCompareLinkSIns ? 2 : 4);
    if (!Executes()) return 0;
    return IsSetSourceSystem() ? Spr(GetSetSourceRegister()) : Gpr(GetSetSourceRegister());
  }

 protected:
  // The two kinds whose Execute performs a set. Register reads in this part depend on it, so a
  // kind added here also starts to report live values.
  bool Executes() const { return IsValid() && (kind_ == Kind::kSet || kind_ == Kind::kCompareSet); }
  // Callers check validity and context first. Operation 2 is handled apart because it may write
  // two registers; the others write the single result of ComputeSetResult.
  bool ExecuteSet() const {
    const int op = GetSetOperation();
    if (op == 0) return false;
    if (op == 2) {
      // Both values are read before either write. With the target at 5 and a general source at 9,
      // they end as 9 and 5; reading later would lose the 5.
      const int32_t t = GetSetTargetValue();
      const int32_t s = GetSetSourceValue();
      if (!SetGpr(GetSetTarget(), s)) return false;
      // Only a general register can take the old target value back; from an immediate or a
      // system register the swap is a move.
      if (IsSetSourceGeneral()) return SetGpr(GetSetSourceRegister(), t);
      return true;
    }
    return SetGpr(GetSetTarget(), ComputeSetResult());
  }

 private:
  // Finds the byte that holds the source register number and its system flag.
  int SourceByte() const {
    switch (kind_) {
      case Kind::kSetCompareLinkSIns:
        return B(3);
      case Kind::kCompareAndSetLinkSIns:
      case Kind::kCompareSetAndLinkSIns:
        return B(2);
      default:
        return B(5);
    }
  }
};

// Decodes a comparison of a general register with a second operand, which may be general, system
// or immediate. Only kCompareSet and kCompareSetSystem are evaluated here; for the others the
// fields can be read but EvaluateCompare gives false.
class ComparePart : public virtual qvvob::CMD_Compare, public virtual CommandCore {
 public:
  // Three bits between the immediate flag and the low nibble of byte 1: 0xA3 is an immediate
  // operand, operator 2 (equal) and 3 in the nibble.
  int GetCompareOperator() const override { return (B(1) >> 4) & 7; }
  bool EvaluateCompare() const override {
    if (!Evaluates()) return false;
    const int a = GetCompareValue();
    const int b = GetCompareOperandValue();
    switch (GetCompareOperator()) {
      case 1:
        // Operator 1 tests for shared bits, not equality: 6 against 2 is true, 4 against 2 is
        // false.
        return (a & b) != 0;
      case 2:
        return a == b;
      case 3:
        return a != b;
      case 4:
        return a >= b;
      case 5:
        return a > b;
      case 6:
        return a <= b;
      case 7:
        return a < b;
      default:
        return false;
    }
  }
  // The register moves to whichever byte the other half of the command leaves free. Jump and
  // set-system fields fill bytes 2 to 5, so it is in byte 6 there; a plain set uses bytes 3 to 5,
  // so it is in byte 2.
  int GetCompareRegister() const override {
    if (!IsValid()) return 0;
    switch (kind_) {
      case Kind::kCompareGoTo:
      case Kind::kCompareLink:
        return B(3);
      case Kind::kCompareJump:
      case Kind::kCompareSetSystem:
        return B(6);
      case Kind::kCompareSet:
        return B(2);
      case Kind::kSetCompareLinkSIns:
        return B(1) & 0xF;
      default:
        // The immediate bit of byte 0 belongs to the set source, yet in these two kinds it also
        // moves the compare register: byte 4 when set, byte 3 when clear.
        return SetImmediate() ? B(4) : B(3);
    }
  }
  int GetCompareValue() const override { return Evaluates() ? Gpr(GetCompareRegister()) : 0; }
  bool IsCompareOperandGeneral() const override {
    return IsValid() && !IsCompareOperandImmediate() && !(OperandByte() & 0x80);
  }
  bool IsCompareOperandSystem() const override {
    return IsValid() && !IsCompareOperandImmediate() && (OperandByte() & 0x80);
  }
  // Jump and set-system comparisons have just byte 7 left for the operand, too little for a 16-bit
  // immediate, so it is a register there.
  bool IsCompareOperandImmediate() const override {
    if (!IsValid()) return false;
    switch (kind_) {
      case Kind::kCompareJump:
      case Kind::kCompareSetSystem:
        return false;
      case Kind::kCompareAndSetLinkSIns:
      case Kind::kCompareSetAndLinkSIns:
        // When the set source is immediate, the operand is a register whatever the flag in byte 1
        // says.
        return (B(1) & 0x80) && !SetImmediate();
      default:
        return (B(1) & 0x80) != 0;
    }
  }
  int GetCompareOperandRegister() const override {
    return IsValid() && !IsCompareOperandImmediate() ? OperandByte() & 0x1F : 0;
  }
  int GetCompareOperandValue() const override {
    if (!IsValid()) return 0;
    // In kCompareSet bytes 4 and 5 hold the set source, which pushes the immediate operand to
    // bytes 6 and 7.
    if (IsCompareOperandImmediate()) return W(kind_ == Kind::kCompareSet ? 6 : 4);
    if (!Evaluates()) return 0;
    return IsCompareOperandSystem() ? Spr(GetCompareOperandRegister())
                                    : Gpr(GetCompareOperandRegister());
  }

 protected:
  // Counterpart of SetPart::Executes: the compare kinds whose Execute needs the outcome.
  bool Evaluates() const {
    return IsValid() && (kind_ == Kind::kCompareSet || kind_ == Kind::kCompareSetSystem);
  }

 private:
  bool SetImmediate() const { return (B(0) & 0x10) != 0; }
  int OperandByte() const {
    switch (kind_) {
      case Kind::kCompareJump:
      case Kind::kCompareSetSystem:
      case Kind::kCompareSet:
        return B(7);
      default:
        return B(5);
    }
  }
};

// Decodes five operations that write system registers or set a general register's mode. Each
// getter tests the operation first, since bytes 2 to 5 are reused by all of them. Most fields have
// an immediate form and a form naming a general register.
class SetSystemPart : public virtual qvvob::CMD_SetSystem, public virtual CommandCore {
 public:
  int GetSetSystemOperation() const override {
    const int op = B(0) & 0xF;
    return (op >= 1 && op <= 4) || op == 6 ? op : 0;
  }
  bool IsSetSystemImmediate() const override { return (B(0) & 0x10) != 0; }
  // Bit 7 of bytes 3, 4 and 5 says whether the audio, sub-picture or angle field is present.
  // ExecuteSetSystem leaves the register of an absent field alone.
  bool HasAudioStream() const override { return Op(1) && (B(3) & 0x80); }
  bool HasSubPictureStream() const override { return Op(1) && (B(4) & 0x80); }
  bool HasAngle() const override { return Op(1) && (B(5) & 0x80); }
  int GetAudioStreamRegister() const override { return RegForm(1) ? B(3) & 0xF : 0; }
  int GetSubPictureStreamRegister() const override { return RegForm(1) ? B(4) & 0xF : 0; }
  int GetAngleRegister() const override { return RegForm(1) ? B(5) & 0xF : 0; }
  int GetAudioStream() const override {
    if (!Op(1)) return 0;
    return IsSetSystemImmediate() ? B(3) & 0xF : Gpr(GetAudioStreamRegister()) & 0xF;
  }
  // Seven bits, because the display flag in bit 6 travels with the stream number. An immediate
  // byte of 0xC1 gives 0x41: stream 1 with display on.
  int GetSubPictureStream() const override {
    if (!Op(1)) return 0;
    return IsSetSystemImmediate() ? B(4) & 0x7F : Gpr(GetSubPictureStreamRegister()) & 0x7F;
  }
  bool IsSubPictureDisplayed() const override {
    return Op(1) && IsSetSystemImmediate() && (B(4) & 0x40);
  }
  int GetAngle() const override {
    if (!Op(1)) return 0;
    return IsSetSystemImmediate() ? B(5) & 0xF : Gpr(GetAngleRegister()) & 0xF;
  }
  int GetNavigationTimerRegister() const override { return RegForm(2) ? B(3) & 0xF : 0; }
  int GetNavigationTimer() const override {
    if (!Op(2)) return 0;
    // The immediate timer value fills bytes 2 and 3, while the register form names its register in
    // byte 3. The program chain is in bytes 4 and 5 in both forms.
    return IsSetSystemImmediate() ? W(2) : Gpr(GetNavigationTimerRegister());
  }
  int GetNavigationTimerProgramChain() const override { return Op(2) ? W(4) & 0x7FFF : 0; }
  int GetRegisterModeSource() const override { return RegForm(3) ? B(3) & 0xF : 0; }
  int GetRegisterModeValue() const override {
    if (!Op(3)) return 0;
    return IsSetSystemImmediate() ? W(2) : Gpr(GetRegisterModeSource());
  }
  // Byte 5 holds both the mode flag and the target register: 0x84 is counter mode for general
  // register 4.
  bool IsCounterMode() const override { return Op(3) && (B(5) & 0x80); }
  int GetRegisterModeTarget() const override { return Op(3) ? B(5) & 0xF : 0; }
  int GetMixingModeRegister() const override { return RegForm(4) ? B(5) & 0xF : 0; }
  int GetMixingMode() const override {
    if (!Op(4)) return 0;
    // The mask keeps bits 2 to 4 and 10 to 12, the six that the IsMixingBit methods test. A value
    // of 0xFFFF becomes 0x1C1C.
    return (IsSetSystemImmediate() ? W(4) : Gpr(GetMixingModeRegister())) & 0x1C1C;
  }
  bool IsMixingBit12() const override { return GetMixingMode() & (1 << 12); }
  bool IsMixingBit11() const override { return GetMixingMode() & (1 << 11); }
  bool IsMixingBit10() const override { return GetMixingMode() & (1 << 10); }
  bool IsMixingBit4() const override { return GetMixingMode() & (1 << 4); }
  bool IsMixingBit3() const override { return GetMixingMode() & (1 << 3); }
  bool IsMixingBit2() const override { return GetMixingMode() & (1 << 2); }
  // The scale depends on the form: an immediate button 3 gives 3, while a register holding 0x0C00
  // gives 0x0C00. Check IsSetSystemImmediate before using the result as a button number.
  int GetHighlightButton() const override {
    if (!Op(6)) return 0;
    return IsSetSystemImmediate() ? B(4) >> 2 : Gpr(GetHighlightButtonRegister()) & 0xFC00;
  }
  int GetHighlightButtonRegister() const override { return RegForm(6) ? B(5) & 0xF : 0; }

 protected:
  // Performs the operation and reports whether its registers could be written. The caller must
  // have checked HasContext, because operation 3 uses context_ directly.
  bool ExecuteSetSystem() const {
    switch (GetSetSystemOperation()) {
      case 1: {
        bool ok = true;
        // The call stands to the left of "&& ok", so each present field is attempted even after an
        // earlier one failed. With no field present, nothing is written and the result is true.
        if (HasAudioStream()) ok = SetSprMasked(1, GetAudioStream(), 0xF) && ok;
        if (HasSubPictureStream()) ok = SetSprMasked(2, GetSubPictureStream(), 0x7F) && ok;
        if (HasAngle()) ok = SetSprMasked(3, GetAngle(), 0xF) && ok;
        return ok;
      }
      case 2:
        // The timer goes first; if its register is missing, the program chain is not written.
        return SetSpr(9, GetNavigationTimer()) &&
               SetSprMasked(10, GetNavigationTimerProgramChain(), 0x7FFF);
      case 3: {
        // Fetched here rather than through SetGpr because both the value and the mode have to be
        // set on the same register.
        GeneralRegisterPtr r = context_->GetGeneralRegister(GetRegisterModeTarget());
        if (!r) return false;
        r->SetValue(GetRegisterModeValue());
        r->SetCounterMode(IsCounterMode());
        return true;
      }
      case 4:
        return SetSprMasked(11, GetMixingMode(), 0x1C1C);
      case 6: {
        // The button number sits in bits 15-10 of the register: the immediate form gives the
        // number itself, the register form the register's bits in place.
        const int button =
            IsSetSystemImmediate() ? GetHighlightButton() << 10 : GetHighlightButton();
        return SetSprMasked(8, button, 0xFC00);
      }
      default:
        return false;
    }
  }

 private:
  bool Op(int op) const { return GetSetSystemOperation() == op; }
  // True for the given operation in its register form; the register getters use it to give 0 for
  // an immediate command.
  bool RegForm(int op) const { return Op(op) && !IsSetSystemImmediate(); }
};

// ---------------------------------------------------------------------------------------
// The command kinds.

#define QVVOB_COMMAND_CTOR(Name, K)     \
  explicit Name(const uint8_t* bytes) { \
    Init(bytes, Kind::K);               \
  }

// The GetType values are sums of one bit for each family: 1 go-to, 2 link, 4 jump, 8 compare, 16
// set-system and 32 set. CMD_CompareGoTo is therefore 8 + 1 = 9.
class CMD_GoTo final : public GoToPart {
 public:
  QVVOB_COMMAND_CTOR(CMD_GoTo, kGoTo)
  int GetType() const override { return 1; }
  // Moving to another command line is left to the caller, which reads the decoded fields. False
  // here means that nothing was carried out, not that the command is bad.
  bool Execute() override { return false; }
};

class CMD_Link final : public LinkPart {
 public:
  QVVOB_COMMAND_CTOR(CMD_Link, kLink)
  int GetType() const override { return 2; }
  bool Execute() override { return false; }
};

class CMD_Jump final : public JumpPart {
 public:
  QVVOB_COMMAND_CTOR(CMD_Jump, kJump)
  int GetType() const override { return 4; }
  bool Execute() override { return false; }
};

class CMD_SetSystem final : public SetSystemPart {
 public:
  QVVOB_COMMAND_CTOR(CMD_SetSystem, kSetSystem)
  int GetType() const override { return 16; }
  // Both tests are needed: a command can be detached while it still holds a context, or be valid
  // before any context was set.
  bool Execute() override { return IsValid() && HasContext() && ExecuteSetSystem(); }
};

class CMD_Set final : public SetPart {
 public:
  // Written out instead of using the macro because it also seeds the generator that set operation
  // 8 draws from.
  explicit CMD_Set(const uint8_t* bytes) {
    Init(bytes, Kind::kSet);
    std::srand(static_cast<unsigned>(std::time(nullptr)));
  }
  int GetType() const override { return 32; }
  bool Execute() override { return IsValid() && HasContext() && ExecuteSet(); }
};

// Joins two parts over one shared core. The comparison is left to the caller along with the go-to,
// as EvaluateCompare gives false for this kind.
class CMD_CompareGoTo final : public qvvob::CMD_CompareGoTo, public ComparePart, public GoToPart {
 public:
  QVVOB_COMMAND_CTOR(CMD_CompareGoTo, kCompareGoTo)
  int GetType() const override { return 9; }
  bool Execute() override { return false; }
};

class CMD_CompareLink final : public qvvob::CMD_CompareLink, public ComparePart, public LinkPart {
 public:
  QVVOB_COMMAND_CTOR(CMD_CompareLink, kCompareLink)
  int GetType() const override { return 10; }
  bool Execute() override { return false; }
};

// Jump fields take bytes 1 to 5 and the two compare registers bytes 6 and 7, so the parts do not
// overlap.
class CMD_CompareJump final : public qvvob::CMD_CompareJump, public ComparePart, public JumpPart {
 public:
  QVVOB_COMMAND_CTOR(CMD_CompareJump, kCompareJump)
  int GetType() const override { return 12; }
  bool Execute() override { return false; }
};

// Type 18 is 16 + 2. After Execute the caller still has to read the link fields and follow them.
class CMD_SetSystemLink final : public qvvob::CMD_SetSystemLink,
                                public SetSystemPart,
                                public LinkPart {
 public:
  QVVOB_COMMAND_CTOR(CMD_SetSystemLink, kSetSystemLink)
  int GetType() const override { return 18; }
  // The link is a player's step; only the register part is carried out here.
  bool Execute() override { return IsValid() && HasContext() && ExecuteSetSystem(); }
};

class CMD_CompareSetSystem final : public qvvob::CMD_CompareSetSystem,
                                   public ComparePart,
                                   public SetSystemPart {
 public:
  QVVOB_COMMAND_CTOR(CMD_CompareSetSystem, kCompareSetSystem)
  int GetType() const override { return 24; }
  // A comparison that does not hold counts as success: the result is true and no register changes.
  // False means the command was detached, had no context, or failed to write.
  bool Execute() override {
    if (!IsValid() || !HasContext()) return false;
    return !EvaluateCompare() || ExecuteSetSystem();
  }
};

// Unlike CMD_SetSystemLink, this performs neither half. Executes excludes the kind as well, so its
// target and register source values read as 0.
class CMD_SetLink final : public qvvob::CMD_SetLink, public SetPart, public LinkPart {
 public:
  QVVOB_COMMAND_CTOR(CMD_SetLink, kSetLink)
  int GetType() const override { return 34; }
  bool Execute() override { return false; }
};

class CMD_CompareSet final : public qvvob::CMD_CompareSet, public ComparePart, public SetPart {
 public:
  explicit CMD_CompareSet(const uint8_t* bytes) {
    Init(bytes, Kind::kCompareSet);
    std::srand(static_cast<unsigned>(std::time(nullptr)));
  }
  int GetType() const override { return 40; }
  // As in CMD_CompareSetSystem, an unmet comparison returns true without writing. The comparison
  // is evaluated before the set, so it sees the register's old value even when both name the same
  // one.
  bool Execute() override {
    if (!IsValid() || !HasContext()) return false;
    return !EvaluateCompare() || ExecuteSet();
  }
};

// This and the two classes below share type 42 (32 + 8 + 2), so GetType cannot tell them apart;
// the interface they implement can.
class CMD_SetCompareLinkSIns final : public qvvob::CMD_SetCompareLinkSIns,
                                     public SetPart,
                                     public ComparePart,
                                     public LinkPart {
 public:
  QVVOB_COMMAND_CTOR(CMD_SetCompareLinkSIns, kSetCompareLinkSIns)
  int GetType() const override { return 42; }
  bool Execute() override { return false; }
};

// Here the set source register is in byte 2, and the compare register depends on the set's
// immediate bit. Execution is left to the caller.
class CMD_CompareAndSetLinkSIns final : public qvvob::CMD_CompareAndSetLinkSIns,
                                        public ComparePart,
                                        public SetPart,
                                        public LinkPart {
 public:
  QVVOB_COMMAND_CTOR(CMD_CompareAndSetLinkSIns, kCompareAndSetLinkSIns)
  int GetType() const override { return 42; }
  bool Execute() override { return false; }
};

// Decodes its fields from the same bytes as CMD_CompareAndSetLinkSIns; only the kind and the
// interface differ.
class CMD_CompareSetAndLinkSIns final : public qvvob::CMD_CompareSetAndLinkSIns,
                                        public ComparePart,
                                        public SetPart,
                                        public LinkPart {
 public:
  QVVOB_COMMAND_CTOR(CMD_CompareSetAndLinkSIns, kCompareSetAndLinkSIns)
  int GetType() const override { return 42; }
  bool Execute() override { return false; }
};

#undef QVVOB_COMMAND_CTOR

// Picks the class from the top three bits of byte 0, refined by byte 1. The bytes are not copied,
// so they must outlive the command or be detached from it. Bytes 0x71 0x20 make a CMD_CompareSet
// with operation 1 and an immediate source; 0x71 0x00 makes a CMD_Set.
CMDPtr CreateCommand(const uint8_t* b) {
  if (!b) return nullptr;
  // A non-zero compare operator marks a comparison. Bit 7 is left out of the mask because it only
  // says that the operand is immediate.
  const bool compare = (b[1] & 0x70) != 0;
  // Consulted just for the set and set-system groups. In the go-to, link and jump groups the
  // nibble is the operation itself, and an unknown one still makes a command whose operation reads
  // as 0.
  const bool link = (b[1] & 0x0F) != 0;
  switch (b[0] & 0xE0) {
    case 0x00:
      if (compare) return new CMD_CompareGoTo(b);
      return new CMD_GoTo(b);
    case 0x20:
      // In this group bit 4 separates jumps from links; in the set and set-system groups the same
      // bit marks an immediate source.
      if (b[0] & 0x10) {
        if (compare) return new CMD_CompareJump(b);
        return new CMD_Jump(b);
      }
      if (compare) return new CMD_CompareLink(b);
      return new CMD_Link(b);
    case 0x40:
      // The comparison is tested before the link, so a command with both nibbles filled becomes
      // the compare kind.
      if (compare) return new CMD_CompareSetSystem(b);
      if (link) return new CMD_SetSystemLink(b);
      return new CMD_SetSystem(b);
    case 0x60:
      if (compare) return new CMD_CompareSet(b);
      if (link) return new CMD_SetLink(b);
      return new CMD_Set(b);
    case 0x80:
      return new CMD_SetCompareLinkSIns(b);
    case 0xA0:
      return new CMD_CompareAndSetLinkSIns(b);
    case 0xE0:
      return new CMD_CompareSetAndLinkSIns(b);
    default:
      return nullptr;
  }
}

}  // namespace detail
}  // namespace qvvob
