// Fuzzes IFO loading: the input (after one selector byte) is a video manager or a title-set
// image with the right identifier; whatever loads is walked record by record.
#include <cstring>
#include <vector>

#include "qverror/exceptions.h"
#include "qvvob/ifo.h"

using namespace qvvob::detail;

namespace {

// Results go to a volatile so the compiler cannot drop the reads that produce them.
volatile int sink;

// Walks one program chain. Each table is optional, so a null one is skipped and the rest is still
// read.
void Walk(const PGCIPtr& p) {
  if (!p) return;
  sink = p->GetProgramCount() + p->GetCellCount() + p->GetPaletteY(15) + p->GetStillTime();
  if (auto t = p->GetPlaybackTime()) sink = t->GetFrameCount();
  if (auto c = p->GetCommandTable()) {
    // Only the pre-commands are also executed; the post and cell commands are just asked for their
    // type.
    for (int i = 0; i < c->GetPreCommandCount(); ++i)
      if (auto cmd = c->GetPreCommand(i)) sink = cmd->GetType() + cmd->Execute();
    for (int i = 0; i < c->GetPostCommandCount(); ++i)
      if (auto cmd = c->GetPostCommand(i)) sink = cmd->GetType();
    for (int i = 0; i < c->GetCellCommandCount(); ++i)
      if (auto cmd = c->GetCellCommand(i)) sink = cmd->GetType();
  }
  // Programs count from 1, so this asks one below and one above the valid range: with 3 programs,
  // entries 0 to 4. The cell loops below do the same.
  if (auto m = p->GetProgramMap())
    for (int g = 0; g <= p->GetProgramCount() + 1; ++g) sink = m->GetEntryCell(g);
  if (auto cells = p->GetCellPlaybackTable())
    for (int c = 0; c <= p->GetCellCount() + 1; ++c)
      if (auto cell = cells->GetItem(c)) sink = int(cell->GetLastSector()) + cell->IsAngleBlock();
  if (auto pos = p->GetCellPositionTable())
    for (int c = 0; c <= p->GetCellCount() + 1; ++c) sink = pos->GetVobId(c) + pos->GetCellId(c);
}

// Menu chains sit two levels down: each language entry leads to a unit, whose items each lead to a
// chain for the overload above. A language entry without a unit is skipped.
void Walk(const PGCI_UTPtr& ut) {
  if (!ut) return;
  for (int l = 0; l < ut->GetCount(); ++l)
    if (auto lu = ut->GetItem(l)->GetLU())
      for (int i = 0; i < lu->GetCount(); ++i) Walk(lu->GetItem(i)->GetPGCI());
}

void Walk(const C_ADTPtr& a) {
  if (!a) return;
  for (int i = 0; i < a->GetCount(); ++i) sink = int(a->GetItem(i)->GetLastSector());
}

void Walk(const VOBU_ADMAPPtr& m) {
  if (!m) return;
  for (int i = 0; i < m->GetCount(); ++i) sink = int(m->GetSector(i));
}

// Covers a title set: its chapters, the title and menu program chains, the time maps, the address
// tables and the stream attributes. The overloads accept null, so absent tables need no check
// here.
void Walk(const qvvob::VTSPtr& vts) {
  if (!vts) return;
  if (auto ptt = vts->GetPTT_SRPT())
    for (int t = 0; t < ptt->GetCount(); ++t)
      for (int k = 0; k < ptt->GetItem(t)->GetCount(); ++k)
        sink = ptt->GetItem(t)->GetItem(k)->GetProgramChainNumber();
  if (auto pgcit = vts->GetPGCIT())
    for (int i = 0; i < pgcit->GetCount(); ++i) Walk(pgcit->GetItem(i)->GetPGCI());
  Walk(vts->GetMenuPGCI_UT());
  if (auto tm = vts->GetTMAPT())
    for (int i = 0; i < tm->GetCount(); ++i)
      if (auto map = tm->GetItem(i)->GetTMAP())
        for (int e = 0; e < map->GetEntryCount(); ++e) sink = int(map->GetSector(e));
  Walk(vts->GetC_ADT());
  Walk(vts->GetMenuC_ADT());
  Walk(vts->GetVOBU_ADMAP());
  Walk(vts->GetMenuVOBU_ADMAP());
  char lang[2];
  // The index runs up to the count itself, one past the last stream. With no audio streams, index
  // 0 is still asked for. The subpicture loop does the same.
  for (int i = 0; i <= vts->GetAudioCount(); ++i)
    sink = vts->GetAudioCoding(i) + vts->GetAudioLanguage(i, lang) +
           vts->GetMultichannelField1(i, 7) + vts->GetMultichannelPairByte2(i, 7);
  for (int i = 0; i <= vts->GetSubpictureCount(); ++i) sink = vts->GetSubpictureCoding(i);
  sink = vts->GetResolution().width + vts->GetMenuResolution().height;
}

// The manager's counterpart of the title-set walk. It uses vmg without a null check, so it must be
// given a real manager.
void WalkVmg(const qvvob::VMGPtr& vmg) {
  Walk(vmg->GetFirstPlayPGCI());
  if (auto tt = vmg->GetTT_SRPT())
    for (int t = 0; t < tt->GetCount(); ++t) sink = tt->GetItem(t)->GetPartCount();
  Walk(vmg->GetMenuPGCI_UT());
  // Masks are read for parental levels 1 to 8, and the title-set mask for the highest title set
  // the table declares.
  if (auto ptl = vmg->GetPTL_MAIT())
    for (int i = 0; i < ptl->GetCount(); ++i)
      if (auto mai = ptl->GetItem(i)->GetPTL_MAI())
        for (int level = 1; level <= 8; ++level)
          sink = mai->GetVmgMask(level) + mai->GetTitleSetMask(ptl->GetTitleSetCount(), level);
  if (auto atrt = vmg->GetVTS_ATRT())
    for (int i = 0; i < atrt->GetCount(); ++i)
      if (auto atr = atrt->GetItem(i)->GetVTS_ATR())
        sink = atr->Title()->GetAudioCount() + atr->Title()->GetMultichannelField3(0, 3) +
               atr->GetMenuAudioCoding(0);
  // Each step down to the text items may yield null, in which case that language unit is skipped.
  if (auto txt = vmg->GetTXTDT_MG())
    for (int i = 0; i < txt->GetLanguageUnitCount(); ++i)
      if (auto srp = txt->GetItem(i))
        if (auto lu = srp->GetTXTDT_LU())
          if (auto t = lu->GetTXTDT())
            for (int k = 0; k < t->GetCount(); ++k) sink = t->GetItem(k)->GetItemCode();
  Walk(vmg->GetMenuC_ADT());
  Walk(vmg->GetMenuVOBU_ADMAP());
  char provider[32];
  sink = vmg->GetProviderId(provider) + int(vmg->GetPosCode()) + vmg->GetMenuAudioCoding(0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool manager = data[0] & 1;
  std::vector<uint8_t> image(data + 1, data + size);
  // Writing the identifier over the first 12 bytes spares the fuzzer from having to find it.
  // Shorter images are left as they are, so loading also meets truncated input.
  if (image.size() >= 12) std::memcpy(image.data(), manager ? "DVDVIDEO-VMG" : "DVDVIDEO-VTS", 12);
  // Only InvalidStreamException counts as a proper refusal. Any other exception leaves the
  // function and is reported as a crash.
  try {
    if (manager)
      WalkVmg(CreateVmgFromImage(std::move(image), "VIDEO_TS.IFO"));
    else
      Walk(CreateVtsFromImage(std::move(image), "VTS_01_0.IFO"));
  } catch (const qverror::InvalidStreamException&) {
  }
  return 0;
}
