// DVD-Video navigation commands: typed views over the 8 bytes of one command of a program
// chain's command table. Every kind answers its fields; the set, compare-and-set and
// set-system kinds can also carry themselves out against a register context.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>

#include "qvstream/object.h"

namespace qvvob {

// One general parameter register of a player.
class GeneralRegister : public virtual qvstream::Object {
 public:
  virtual uint16_t GetValue() const = 0;
  virtual void SetValue(int32_t value) = 0;
  virtual void SetCounterMode(bool counter) = 0;
};
using GeneralRegisterPtr = boost::intrusive_ptr<GeneralRegister>;

// One system parameter register of a player.
class SystemRegister : public virtual qvstream::Object {
 public:
  virtual uint16_t GetValue() const = 0;
  // Replaces the bits of mask with those of value.
  virtual void SetMaskedValue(uint16_t value, uint16_t mask) = 0;
  virtual void SetValue(uint16_t value) = 0;
};
using SystemRegisterPtr = boost::intrusive_ptr<SystemRegister>;

// The register context commands read and write through. The system itself installs none.
class NavigationRegisters : public virtual qvstream::Object {
 public:
  virtual GeneralRegisterPtr GetGeneralRegister(int index) = 0;
  virtual SystemRegisterPtr GetSystemRegister(int index) = 0;
};
using NavigationRegistersPtr = boost::intrusive_ptr<NavigationRegisters>;

// Type code bits of CMD::GetType.
enum CommandTypeBits : int {
  kCmdGoTo = 1,
  kCmdLink = 2,
  kCmdJump = 4,
  kCmdCompare = 8,
  kCmdSetSystem = 16,
  kCmdSet = 32,
};

class CMD : public virtual qvstream::Object {
 public:
  virtual bool IsValid() const = 0;
  virtual int GetType() const = 0;
  // Carries the command out; false for an invalid command, an unknown operation, a kind that
  // does not carry itself out, or when no register context is set.
  virtual bool Execute() = 0;
  virtual void Detach() = 0;
  virtual bool SetContext(const NavigationRegistersPtr& context) = 0;
};
using CMDPtr = boost::intrusive_ptr<CMD>;

class CMD_GoTo : public virtual CMD {
 public:
  virtual int GetGoToOperation() const = 0;
  virtual int GetGoToLine() const = 0;
  virtual int GetParentalLevel() const = 0;
};

class CMD_Link : public virtual CMD {
 public:
  virtual int GetLinkOperation() const = 0;
  virtual int GetLinkProgramChain() const = 0;
  virtual int GetLinkButton() const = 0;
  virtual int GetLinkPart() const = 0;
  virtual int GetLinkProgram() const = 0;
  virtual int GetLinkCell() const = 0;
  virtual int GetLinkSubInstruction() const = 0;
};

class CMD_Jump : public virtual CMD {
 public:
  virtual int GetJumpOperation() const = 0;
  virtual int GetJumpTitle() const = 0;
  virtual int GetJumpPart() const = 0;
  virtual int GetJumpProgramChain() const = 0;
  virtual int GetJumpDomain() const = 0;  // 0xFFFF when not a system-space jump or call
  virtual int GetJumpMenu() const = 0;
  virtual int GetJumpTitleSetTitle() const = 0;
  virtual int GetJumpTitleSet() const = 0;
  virtual int GetResumeCell() const = 0;
};

class CMD_Compare : public virtual CMD {
 public:
  virtual int GetCompareOperator() const = 0;
  virtual bool EvaluateCompare() const = 0;
  virtual int GetCompareRegister() const = 0;
  virtual int GetCompareValue() const = 0;
  virtual bool IsCompareOperandGeneral() const = 0;
  virtual bool IsCompareOperandSystem() const = 0;
  virtual bool IsCompareOperandImmediate() const = 0;
  virtual int GetCompareOperandRegister() const = 0;
  virtual int GetCompareOperandValue() const = 0;
};

class CMD_SetSystem : public virtual CMD {
 public:
  virtual int GetSetSystemOperation() const = 0;
  virtual bool IsSetSystemImmediate() const = 0;
  virtual bool HasAudioStream() const = 0;
  virtual bool HasSubPictureStream() const = 0;
  virtual bool HasAngle() const = 0;
  virtual int GetAudioStreamRegister() const = 0;
  virtual int GetSubPictureStreamRegister() const = 0;
  virtual int GetAngleRegister() const = 0;
  virtual int GetAudioStream() const = 0;
  virtual int GetSubPictureStream() const = 0;
  virtual bool IsSubPictureDisplayed() const = 0;
  virtual int GetAngle() const = 0;
  virtual int GetNavigationTimerRegister() const = 0;
  virtual int GetNavigationTimer() const = 0;
  virtual int GetNavigationTimerProgramChain() const = 0;
  virtual int GetRegisterModeSource() const = 0;
  virtual int GetRegisterModeValue() const = 0;
  virtual bool IsCounterMode() const = 0;
  virtual int GetRegisterModeTarget() const = 0;
  virtual int GetMixingModeRegister() const = 0;
  virtual int GetMixingMode() const = 0;
  virtual bool IsMixingBit12() const = 0;
  virtual bool IsMixingBit11() const = 0;
  virtual bool IsMixingBit10() const = 0;
  virtual bool IsMixingBit4() const = 0;
  virtual bool IsMixingBit3() const = 0;
  virtual bool IsMixingBit2() const = 0;
  virtual int GetHighlightButton() const = 0;
  virtual int GetHighlightButtonRegister() const = 0;
};

class CMD_Set : public virtual CMD {
 public:
  virtual int GetSetOperation() const = 0;
  virtual int ComputeSetResult() const = 0;
  virtual int GetSetTarget() const = 0;
  virtual int GetSetTargetValue() const = 0;
  virtual bool IsSetSourceGeneral() const = 0;
  virtual bool IsSetSourceSystem() const = 0;
  virtual bool IsSetSourceImmediate() const = 0;
  virtual int GetSetSourceRegister() const = 0;
  virtual int GetSetSourceValue() const = 0;
};

class CMD_CompareGoTo : public virtual CMD_Compare, public virtual CMD_GoTo {};
class CMD_CompareLink : public virtual CMD_Compare, public virtual CMD_Link {};
class CMD_CompareJump : public virtual CMD_Compare, public virtual CMD_Jump {};
class CMD_SetSystemLink : public virtual CMD_SetSystem, public virtual CMD_Link {};
class CMD_CompareSetSystem : public virtual CMD_Compare, public virtual CMD_SetSystem {};
class CMD_SetLink : public virtual CMD_Set, public virtual CMD_Link {};
class CMD_CompareSet : public virtual CMD_Compare, public virtual CMD_Set {};
class CMD_SetCompareLinkSIns : public virtual CMD_Set,
                               public virtual CMD_Compare,
                               public virtual CMD_Link {};
class CMD_CompareAndSetLinkSIns : public virtual CMD_Compare,
                                  public virtual CMD_Set,
                                  public virtual CMD_Link {};
class CMD_CompareSetAndLinkSIns : public virtual CMD_Compare,
                                  public virtual CMD_Set,
                                  public virtual CMD_Link {};

namespace detail {
// The command factory: the command object for the 8 bytes at bytes (which must stay valid
// while the command lives), or null for a group that has no command kind.
CMDPtr CreateCommand(const uint8_t* bytes);
}  // namespace detail

}  // namespace qvvob
