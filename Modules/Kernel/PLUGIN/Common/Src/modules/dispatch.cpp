// Routing of instance commands to the instance's operations. Source and destination
// families reach only instances of that kind; everything else answers 2.
#include <cstring>

#include "tpi/dst_instance.h"
#include "tpi/plugin.h"
#include "tpi/src_instance.h"

namespace {

// Turns a command number and two pointer-sized words into a typed call on an instance. Dispatch
// handles destruction and the commands common to all instances itself, then uses the instance's
// kind and the number range to choose DispatchSource or DispatchDestination. The command alone
// decides whether p1 and p2 are numbers, addresses or functions, so a case and its caller must
// agree on the types. The operation's own result is normally passed through, while 2 answers a
// missing instance, an unknown command or an absent argument that is checked here.
template <class T>
T* Ptr(uintptr_t v) {
  return reinterpret_cast<T*>(v);
}

// The first word of a format record gives the stream kind.
int KindOf(uintptr_t p2) {
  // Reads the kind from the record that is about to be filled, so the caller must set that word
  // before asking for a format.
  return p2 ? Ptr<TPIStreamFormat>(p2)->kind : -1;
}

// Tests for null the arguments that are dereferenced here and a few others. The remaining pointers
// are passed on as they came, so the called operation has to deal with null.
int DispatchSource(CTPIBaseSrcInstance* s, uint32_t command, uintptr_t p1, uintptr_t p2) {
  switch (command) {
    case TPI_CMD_OPEN_SOURCE:
      return s->OpenSource(Ptr<const char>(p1), Ptr<const int64_t>(p2));
    case TPI_CMD_GET_SOURCE_INFO:
      return s->GetSourceInfo(Ptr<TPISourceInfo>(p2));
    case TPI_CMD_GET_STREAM_INFO:
      if (!p2) return 2;
      return s->OnGetStreamInfo(static_cast<int>(p1), Ptr<TPIStreamInfo>(p2));
    case TPI_CMD_GET_FRAME:
      // p1 is the address of a 64-bit value, not the value itself, so the full range gets through
      // even where uintptr_t has 32 bits. It is read here and must not be null.
      if (!p1 || !p2) return 2;
      return s->OnGetFrame(Ptr<TPISample*>(p2), *Ptr<const int64_t>(p1));
    case TPI_CMD_SET_IN_POINT:
      if (!p2) return 2;
      return s->SetInPoint(*Ptr<const int64_t>(p2));
    case TPI_CMD_SET_OUT_POINT:
      if (!p2) return 2;
      return s->SetOutPoint(*Ptr<const int64_t>(p2));
    case TPI_CMD_SET_STATUS_CALLBACK:
      // The function travels in p2 and its context in p1, the reverse of the parameter order of
      // the call.
      return s->SetStatusCallback(reinterpret_cast<TPIHostStatusFn>(p2), p1);
    case TPI_CMD_SET_SAMPLE_CALLBACK:
      return s->SetSampleCallback(reinterpret_cast<TPIHostSampleFn>(p2), p1);
    case TPI_CMD_PREVIEW_OPEN:
      return s->PreviewOpen(p1, Ptr<void>(p2));
    case TPI_CMD_PREVIEW_SHOW_FRAME:
      return s->PreviewShowFrame(Ptr<const int64_t>(p2));
    case TPI_CMD_PREVIEW_STOP:
      return s->PreviewStop(Ptr<int64_t>(p2));
    case TPI_CMD_PREVIEW_SEEK:
      return s->PreviewSeek(Ptr<const int64_t>(p2));
    case TPI_CMD_PREVIEW_GET_POSITION:
      return s->PreviewGetPosition(Ptr<int64_t>(p2));
    case TPI_CMD_PREVIEW_CLOSE:
      return s->PreviewClose();
    case TPI_CMD_PREVIEW_SET_WINDOW:
      return s->PreviewSetWindow(p1);
    case TPI_CMD_RESERVED_21011:
      return s->Reserved21011(p2);
    case TPI_CMD_RESERVED_21012:
      return s->Reserved21012();
    case TPI_CMD_RESERVED_21013:
      return s->Reserved21013();
    case TPI_CMD_RESERVED_21014:
      return s->Reserved21014(p2);
    case TPI_CMD_ADD_MARKER:
      // Only the address of the position is required; a null name is passed on to AddMarker.
      if (!p1) return 2;
      return s->AddMarker(*Ptr<const int64_t>(p1), Ptr<const char>(p2));
    case TPI_CMD_GET_MARKER:
      // The cast to a signed type lets a word with all bits set arrive as index -1.
      return s->GetMarker(static_cast<intptr_t>(p1), Ptr<int64_t>(p2));
    case TPI_CMD_GET_MARKER_NAME:
      return s->GetMarkerName(static_cast<intptr_t>(p1), Ptr<char>(p2));
    case TPI_CMD_AUX_SET_SAMPLE_CALLBACK:
      // Reaches the same method as TPI_CMD_SET_SAMPLE_CALLBACK; a change to one case usually has
      // to be made in both.
      return s->SetSampleCallback(reinterpret_cast<TPIHostSampleFn>(p2), p1);
    case TPI_CMD_AUX_SET_STATUS_CALLBACK:
      return s->SetStatusCallback(reinterpret_cast<TPIHostStatusFn>(p2), p1);
    case TPI_CMD_AUX_SET_STATUS_HOOK:
      // Calls the hook directly and bypasses SetStatusCallback; the context is fixed at 0 and p1
      // is ignored.
      return s->OnSetStatusCallback(reinterpret_cast<TPIHostStatusFn>(p2), 0);
    case TPI_CMD_AUX_SET_SAMPLE_HOOK:
      // Here the function is in p1 and the context in p2, the other way round from the sample
      // callback commands above.
      return s->OnSetSampleCallback(reinterpret_cast<TPIHostSampleFn>(p1), p2);
    default:
      return 2;
  }
}

int DispatchDestination(CTPIBaseDstInstance* d, uint32_t command, uintptr_t p1, uintptr_t p2) {
  // File-name commands go straight to the handler, so the instance's own methods do not see them.
  CDestFileHandler& files = d->Files();
  switch (command) {
    case TPI_CMD_GET_TARGET_INFO:
      return d->GetTargetInfo(Ptr<TPITargetInfo>(p2));
    case TPI_CMD_GET_TARGET_STREAM_INFO:
      if (!p2) return 2;
      return d->OnGetTargetStreamInfo(static_cast<int>(p1), Ptr<TPITargetStreamInfo>(p2));
    case TPI_CMD_DST_SET_STATUS_CALLBACK:
      return d->SetStatusCallback(reinterpret_cast<TPIHostStatusFn>(p2), p1);
    case TPI_CMD_DST_SET_SAMPLE_CALLBACK:
      return d->SetSampleCallback(reinterpret_cast<TPIDstSampleFn>(p2), p1);
    case TPI_CMD_SET_DURATION:
      if (!p2) return 2;
      return d->SetDuration(*Ptr<const int64_t>(p2));
    case TPI_CMD_ADD_OUTPUT_FILE:
      // The record comes in p1 for this command, but in p2 for TPI_CMD_NEXT_OUTPUT_FILE and
      // TPI_CMD_SET_OUTPUT_FILE_NAME.
      return files.AddOutputFile(Ptr<const TPIOutputFileRecord>(p1));
    case TPI_CMD_CLEAR_OUTPUT_FILES:
      return files.ClearOutputFiles();
    case TPI_CMD_SELECT_OUTPUT:
      return files.SelectOutput(static_cast<intptr_t>(p1));
    case TPI_CMD_FIRST_OUTPUT_FILE:
      // Restarts the enumeration that TPI_CMD_NEXT_OUTPUT_FILE advances, and answers 2 while the
      // output names are not valid.
      return files.ResetFileEnum();
    case TPI_CMD_NEXT_OUTPUT_FILE:
      return files.NextOutputFile(Ptr<TPIOutputFileRecord>(p2));
    case TPI_CMD_GET_OUTPUT_DISPLAY_NAME:
      // The command carries no size, so the caller's buffer must hold TPI_MAX_PATH characters.
      return files.GetDisplayName(Ptr<char>(p2), TPI_MAX_PATH);
    case TPI_CMD_SET_OUTPUT_FILE_NAME:
      return files.SetOutputFileName(Ptr<const TPIOutputFileRecord>(p2));
    case TPI_CMD_SET_FILE_OPTION: {
      if (!p1) return 2;
      // p1 points to two consecutive words. Their meaning, two halves of a length or a number and
      // a text, is settled in SetFileOptionWords.
      const uintptr_t* words = Ptr<const uintptr_t>(p1);
      return files.SetFileOptionWords(words[0], words[1]);
    }
    case TPI_CMD_SET_TARGET_PATH:
      return d->SetTargetPath(Ptr<const char>(p2));
    case TPI_CMD_SET_BASE_FILE_NAME:
      return files.SetBaseFileName(Ptr<const char>(p2));
    case TPI_CMD_RESERVED_22012:
      d->SetReserved22012(p1);
      return 0;
    case TPI_CMD_RESERVED_22013:
      return d->Reserved22013(p2);
    case TPI_CMD_RESERVED_22014:
      return d->Reserved22014(p2);
    case TPI_CMD_SET_START_TIME_CODE:
      // A nonzero p1 keeps a start time code that is already set.
      return d->SetStartTimeCode(Ptr<const TPITimeCode>(p2), p1 != 0);
    case TPI_CMD_AUX_SET_SAMPLE_CALLBACK:
      return d->SetSampleCallback(reinterpret_cast<TPIDstSampleFn>(p2), p1);
    case TPI_CMD_AUX_SET_STATUS_CALLBACK:
      return d->SetStatusCallback(reinterpret_cast<TPIHostStatusFn>(p2), p1);
    case TPI_CMD_AUX_SET_STATUS_HOOK:
      // The two hook commands mean something else on a destination than on a source: this one goes
      // to a reserved operation, and the next hands p1 over as a sample to write.
      return d->Reserved66(p2);
    case TPI_CMD_AUX_SET_SAMPLE_HOOK:
      return d->OnWriteSample(p1, p2);
    case TPI_CMD_AUX_SET_PATH:
      // Takes the path from p1, whereas TPI_CMD_SET_TARGET_PATH takes it from p2.
      return d->SetTargetPath(Ptr<const char>(p1));
    default:
      return 2;
  }
}

}  // namespace

int CTPIPlugin::Dispatch(CTPIInstance* inst, uint32_t command, uintptr_t p1, uintptr_t p2) {
  // Handled before the null test, so destroying a null instance counts as done and returns 0.
  if (command == TPI_CMD_DESTROY_INSTANCE) {
    // Must come before delete: the object is still complete here, and a destination uses the call
    // to end its delivery thread, which calls into the derived class.
    if (inst) inst->BeforeDestroy();
    delete inst;
    return 0;
  }
  if (!inst) return 2;
  switch (command) {
    case TPI_CMD_RESET:
      inst->ClearEngineValue3();
      return inst->OnReset();
    case TPI_CMD_SET_CALLBACK:
      // p2 selects the value and p1 carries it. If SetEngineValue refuses, OnSetCallback is not
      // told.
      if (inst->SetEngineValue(p2, p1) != 0) return 2;
      return inst->OnSetCallback(static_cast<int>(p2), p1);
    case TPI_CMD_GET_ERROR_INFO:
      // p1 is the error code itself, so code 0 is turned down here together with a null record.
      if (!p1 || !p2) return 2;
      return inst->GetErrorInfo(static_cast<int>(p1), Ptr<TPIErrorInfo>(p2));
    case TPI_CMD_RESERVED_14:
      return inst->Reserved14(p2);
    case TPI_CMD_RESERVED_15:
      return inst->Reserved15();
    case TPI_CMD_START:
      return inst->Start(Ptr<uint32_t>(p2));
    case TPI_CMD_STOP:
      return inst->Stop(static_cast<int>(p1));
    case TPI_CMD_RESERVED_18:
      return inst->Reserved18();
    case TPI_CMD_RESERVED_19:
      return inst->Reserved19();
    case TPI_CMD_CLOSE:
      return inst->Close();
    case TPI_CMD_CANCEL_CONFIG:
      inst->CancelConfig();
      return 0;
    case TPI_CMD_APPLY_CONFIG:
      return inst->ApplyConfig();
    case TPI_CMD_GET_CONFIG_LIST:
      return inst->GetConfigList(Ptr<TPIConfigList*>(p2));
    case TPI_CMD_CONFIG_CHANGED:
      return inst->ConfigChanged(Ptr<TPIConfigItem>(p2));
    case TPI_CMD_RESERVED_1F:
      return inst->Reserved1F();
    case TPI_CMD_SET_USER_DATA:
      inst->SetUserData(p2);
      return 0;
    case TPI_CMD_GET_USER_DATA:
      // The stored word is written through p2, so p2 must be the address of a pointer-sized
      // variable.
      if (!p2) return 2;
      *Ptr<uintptr_t>(p2) = inst->UserData();
      return 0;
    case TPI_CMD_RESERVED_24:
      return inst->Reserved24();
    case TPI_CMD_SET_LABEL:
      if (!p2) return 2;
      return inst->SetLabel(Ptr<const char>(p2));
    case TPI_CMD_GET_LABEL:
      // p1 is the address of a 32-bit number, not a number; both pointers are handed on without a
      // test.
      return inst->GetLabel(Ptr<char>(p2), Ptr<uint32_t>(p1));
    case TPI_CMD_GET_PROPERTY:
      return inst->GetProperty(static_cast<uint32_t>(p1), Ptr<void>(p2));
    case TPI_CMD_GET_ICON:
      return inst->GetIcon(Ptr<void*>(p2));
    case TPI_CMD_SET_INPUT_FORMAT:
      if (!p2) return 2;
      return inst->SetInputFormat(Ptr<TPIStreamFormat>(p2));
    case TPI_CMD_GET_CURRENT_INPUT_FORMAT:
      if (!p2) return 2;
      return inst->GetCurrentInputFormat(KindOf(p2), Ptr<TPIStreamFormat>(p2));
    case TPI_CMD_GET_INPUT_FORMAT:
      if (!p2) return 2;
      return inst->GetInputFormat(KindOf(p2), static_cast<int>(p1), Ptr<TPIStreamFormat>(p2));
    case TPI_CMD_SET_INPUT_STREAM:
      return inst->SetInputStream(static_cast<int>(p1), Ptr<void>(p2));
    case TPI_CMD_SET_OUTPUT_FORMAT:
      if (!p2) return 2;
      return inst->SetOutputFormat(Ptr<TPIStreamFormat>(p2));
    case TPI_CMD_GET_CURRENT_OUTPUT_FORMAT:
      if (!p2) return 2;
      return inst->GetCurrentOutputFormat(KindOf(p2), Ptr<TPIStreamFormat>(p2));
    case TPI_CMD_GET_OUTPUT_FORMAT:
      if (!p2) return 2;
      return inst->GetOutputFormat(KindOf(p2), static_cast<int>(p1), Ptr<TPIStreamFormat>(p2));
    case TPI_CMD_SET_OUTPUT_STREAM:
      return inst->SetOutputStream(static_cast<int>(p1), Ptr<void>(p2));
    case TPI_CMD_GET_OUTPUT_STREAM:
      if (!p2) return 2;
      return inst->GetOutputStream(static_cast<int>(p1), Ptr<void*>(p2));
    case TPI_CMD_GET_INPUT_STREAM:
      if (!p2) return 2;
      return inst->GetInputStream(static_cast<int>(p1), Ptr<void>(p2));
    case TPI_CMD_AUX_SET_CALLBACKS:
      // One command sets both functions: status from p2 and sample from p1.
      inst->SetDeliveryFunctions(reinterpret_cast<TPIHostStatusFn>(p2),
                                 reinterpret_cast<TPIHostSampleFn>(p1));
      return 0;
    default:
      // Not a common command; the kind of the instance decides below.
      break;
  }
  if (auto* s = dynamic_cast<CTPIBaseSrcInstance*>(inst)) {
    // The mask drops the low 12 bits, so 0x21011 becomes 0x21000 and passes, while 0x22001 becomes
    // 0x22000 and does not. The range from 0x23015 is shared by both kinds but ends at 0x23018 for
    // a source, so 0x23019 and 0x2301A answer 2 there.
    if ((command & 0xFF000) == 0x21000 || (command >= 0x23015 && command <= 0x23018))
      return DispatchSource(s, command, p1, p2);
    return 2;
  }
  if (auto* d = dynamic_cast<CTPIBaseDstInstance*>(inst)) {
    if ((command & 0xFF000) == 0x22000 || (command >= 0x23015 && command <= 0x2301A))
      return DispatchDestination(d, command, p1, p2);
  }
  return 2;
}
