// The six property panes of the import: basic settings, video, sub-picture, audio, MPEG audio
// and AC-3 audio. Each shows settings of the configuration and facts of the scan as items of
// the host's property list.
#pragma once

#include "tpiimport/sui_pane.h"

namespace vntsrc302 {

// Presents the import configuration in the host's property list, split by subject into panes that
// share one base class. The base carries the pointer to the configuration, and each pane overrides
// the callbacks its own items need, so a callback left out falls to SUIPane. Answers go back
// through reference parameters and caller-supplied buffers. Apart from that pointer the panes hold
// only text arrays, so the choices themselves stay in CConfig.
class CConfig;

class ImportPane : public tpiimport::SUIPane {
 public:
  explicit ImportPane(CConfig* config);

 protected:
  // Plain pointer that the pane never deletes: CConfig itself keeps a list of panes, and an owning
  // pointer back could keep both alive. The configuration must outlive every call that uses it.
  CConfig* config_;
};

class SUIBasicPane : public ImportPane {
 public:
  using ImportPane::ImportPane;
  void GetItemInfo(const void* value, ItemInfo& info) override;
  void GetChoices(const void* value, Choices& c, uint32_t code) override;
  void GetText(const void* value, char* buffer, uint32_t size, bool& enabled,
               uint32_t code) override;
  // Limits, current value and step are all references, so one call can describe the whole spin
  // control.
  void GetSpinRange(const void* value, int32_t& lo, int32_t& hi, int32_t& v, int32_t& step,
                    bool& enabled, uint32_t code) override;
  void Update(const void* item, uint32_t code) override;
  void CreateWidgets() override;
  std::string GetStreamLengthText() const;

 private:
  // Room for 127 characters and the terminating zero; longer text has to be cut.
  char length_[128] = {};
  char type_[128] = {};
};

class SUIVideoPane : public ImportPane {
 public:
  using ImportPane::ImportPane;
  void GetItemInfo(const void* value, ItemInfo& info) override;
  void GetChoices(const void* value, Choices& c, uint32_t code) override;
  void GetText(const void* value, char* buffer, uint32_t size, bool& enabled,
               uint32_t code) override;
  // The state is an int32_t, like the on/off choices in CConfig, which count any nonzero value as
  // on.
  void GetCheck(const void* value, int32_t& state, bool& enabled, uint32_t code) override;
  void Update(const void* item, uint32_t code) override;
  void CreateWidgets() override;
  std::string GetFrameRateText() const;

 private:
  char type_[128] = {}, rate_[128] = {}, size_[128] = {}, bitrate_[128] = {}, vbv_[128] = {},
       profile_[128] = {}, chroma_[128] = {};
};

class SUISubPicPane : public ImportPane {
 public:
  using ImportPane::ImportPane;
  void GetItemInfo(const void* value, ItemInfo& info) override;
  void GetChoices(const void* value, Choices& c, uint32_t code) override;
  void Update(const void* item, uint32_t code) override;
  void CreateWidgets() override;
};

class SUIAudioPane : public ImportPane {
 public:
  using ImportPane::ImportPane;
  void GetItemInfo(const void* value, ItemInfo& info) override;
  void GetChoices(const void* value, Choices& c, uint32_t code) override;
  void GetText(const void* value, char* buffer, uint32_t size, bool& enabled,
               uint32_t code) override;
  void GetCheck(const void* value, int32_t& state, bool& enabled, uint32_t code) override;
  void Update(const void* item, uint32_t code) override;
  void CreateWidgets() override;

 private:
  char type_[128] = {}, bitrate_[128] = {}, rate_[128] = {}, bits_[128] = {}, channels_[128] = {};
};

class SUIMpegAudioPane : public ImportPane {
 public:
  using ImportPane::ImportPane;
  void GetItemInfo(const void* value, ItemInfo& info) override;
  void GetText(const void* value, char* buffer, uint32_t size, bool& enabled,
               uint32_t code) override;
  void Update(const void* item, uint32_t code) override;
  void CreateWidgets() override;

 private:
  char flags_[128] = {}, mode_[128] = {};
};

class SUIAC3AudioPane : public ImportPane {
 public:
  using ImportPane::ImportPane;
  void GetItemInfo(const void* value, ItemInfo& info) override;
  void GetChoices(const void* value, Choices& c, uint32_t code) override;
  void GetText(const void* value, char* buffer, uint32_t size, bool& enabled,
               uint32_t code) override;
  // The triggered flag comes in by value, while the text and the enabled flag go out.
  void GetTrigger(const void* value, char* buffer, uint32_t size, bool& enabled, bool triggered,
                  uint32_t code) override;
  void Update(const void* item, uint32_t code) override;
  void CreateWidgets() override;
  // The configuration's decoder index is a position in its decoder list, or 30000 (kOwnAc3Decoder)
  // or 30001 (kNoAc3Decoder), so it must not be used as a subscript unchecked.
  void FillDecoderList(Choices& c) const;

 private:
  void ShowDecoderProperties();
  char name_[260] = {}, trigger_[260] = {};
};

}  // namespace vntsrc302
