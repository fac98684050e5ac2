// IFO loading and records: a dvdauthor-made DVD-Video set read here and through libdvdread
// must agree field by field; the loader's file handling (backup copies, names in any case,
// short, foreign and cut files); and the records' edge cases over small hand-made images.
#include "qvvob/ifo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "dvd_set.h"
#include "qverror/exceptions.h"

#ifdef QVVOB_TEST_DVDREAD
#include <dvdread/dvd_reader.h>
#include <dvdread/ifo_read.h>
#endif

namespace fs = std::filesystem;
using namespace qvvob;
using namespace qvvob::detail;

namespace {

// Returns the set's VIDEO_TS folder with a trailing slash, so tests can append a file name to it
// directly. An empty set path is passed on as an empty string instead of turning into
// "/VIDEO_TS/", which is what lets each test begin by asserting that the result is not empty.
std::string VideoTs() {
  const std::string set = dvdset::Set();
  return set.empty() ? set : set + "/VIDEO_TS/";
}

// A copy of the set's IFO files (and backups) in a scratch folder, to break at will.
void CopyIfos(const std::string& to) {
  // Iterating an empty path throws, so a test must have checked VideoTs() before it calls this.
  for (const auto& e : fs::directory_iterator(VideoTs())) {
    // The comparison is case-sensitive and leaves the VOB files behind. The tests that load from
    // such a copy show that the IFO and BUP files are enough for loading.
    const std::string ext = e.path().extension();
    if (ext == ".IFO" || ext == ".BUP")
      fs::copy_file(e.path(), to + "/" + e.path().filename().string());
  }
}

// Taking ints lets callers write computed values such as (rate_bits << 6) | 0x04 in the braces
// without a narrowing error. Each value is cut to its low 8 bits.
std::vector<uint8_t> Bytes(std::initializer_list<int> b) {
  std::vector<uint8_t> v;
  for (int x : b) v.push_back(uint8_t(x));
  return v;
}

// Passes only a pointer and a length taken from the vector, so the callers here keep the bytes in
// a named vector for as long as they use the records built over them.
IfoBytes View(const std::vector<uint8_t>& v) {
  return IfoBytes(v.data(), v.size());
}

// Stores big-endian, the byte order of IFO fields: 0x0203 becomes 02 03. Nothing is grown or
// checked here, so the vector must already hold at + 2 bytes.
void Put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
  v[at] = uint8_t(x >> 8);
  v[at + 1] = uint8_t(x);
}
// Writes the high half first, so Put32(v, 0xCC, 1) stores 00 00 00 01. It needs at + 4 bytes in
// the vector.
void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  Put16(v, at, uint16_t(x >> 16));
  Put16(v, at + 2, uint16_t(x));
}

// A minimal title-set image: empty part-of-title and program chain tables in sector 1, an
// empty cell address table in sector 2 and an empty VOBU map in sector 3.
std::vector<uint8_t> MinimalVts() {
  // Four sectors of 2048 zero bytes. The header fields at 0xC8, 0xCC, 0xE0 and 0xE4 hold sector
  // numbers, not byte offsets, so the value 1 stands for byte 2048. Pointers left at zero mean
  // that the table is absent; the menu tables, for example, are then answered with null.
  std::vector<uint8_t> v(4 * 2048);
  std::memcpy(v.data(), "DVDVIDEO-VTS", 12);
  Put32(v, 0xC8, 1);
  Put32(v, 0xCC, 1);
  // The end address names the last byte inclusively. With a count of zero and an end of 7 the
  // table is just its 8-byte header, and this one header serves both pointers set above.
  Put32(v, 2048 + 4, 7);
  Put32(v, 0xE0, 2);
  Put32(v, 2 * 2048 + 4, 7);
  Put32(v, 0xE4, 3);
  // The VOBU map's header is only the 4-byte end address itself, so an empty map ends at byte 3.
  Put32(v, 3 * 2048, 3);
  return v;
}

#ifdef QVVOB_TEST_DVDREAD

// Owns the libdvdread reader and every IFO handle opened through it, so a test that returns early
// on a failed assertion still releases them. The pointers Ifo() returns stay valid until this
// object is destroyed and must not be closed by the caller.
struct DvdRead {
  explicit DvdRead(const std::string& folder) : dvd(DVDOpen(folder.c_str())) {}
  ~DvdRead() {
    // Handles go before the reader they were opened from. A failed open is stored as null in the
    // list, hence the check.
    for (auto* i : ifos)
      if (i) ifoClose(i);
    if (dvd) DVDClose(dvd);
  }
  // Number 0 opens the video manager and n opens title set n. The result may be null, so callers
  // assert it before use.
  ifo_handle_t* Ifo(int n) {
    ifos.push_back(ifoOpen(dvd, n));
    return ifos.back();
  }
  dvd_reader_t* dvd;
  std::vector<ifo_handle_t*> ifos;
};

// Compares our decoded time with libdvdread's raw bytes. Hours, minutes and seconds are BCD, so
// 0x29 reads as 29 and not 41. The frame byte shares its top two bits with the rate code: 0xC4 is
// rate code 3 and 4 frames, which is why 0x3F is applied before decoding. A failed ASSERT leaves
// only this helper, and the caller carries on.
void ExpectSameTime(const PBTMPtr& t, const dvd_time_t& d) {
  ASSERT_TRUE(t);
  auto bcd = [](uint8_t b) { return 10 * (b >> 4) + (b & 0xF); };
  EXPECT_EQ(t->GetHours(), bcd(d.hour));
  EXPECT_EQ(t->GetMinutes(), bcd(d.minute));
  EXPECT_EQ(t->GetSeconds(), bcd(d.second));
  EXPECT_EQ(t->GetFrames(), bcd(d.frame_u & 0x3F));
  EXPECT_EQ(t->GetFrameRateCode(), d.frame_u >> 6);
}

// Every field a command answers, through each interface it offers.
std::vector<int> Fields(const CMDPtr& c) {
  // The type comes first, then one block of values for each interface the casts find, in a fixed
  // order. A command supporting several interfaces adds a block for each, so two vectors compare
  // equal only when their types and all the collected answers match.
  std::vector<int> f = {c->GetType()};
  if (auto g = boost::dynamic_pointer_cast<qvvob::CMD_GoTo>(c))
    f.insert(f.end(), {g->GetGoToOperation(), g->GetGoToLine(), g->GetParentalLevel()});
  if (auto j = boost::dynamic_pointer_cast<qvvob::CMD_Jump>(c))
    f.insert(f.end(), {j->GetJumpOperation(), j->GetJumpTitle(), j->GetJumpPart(),
                       j->GetJumpProgramChain(), j->GetJumpDomain(), j->GetJumpMenu(),
                       j->GetJumpTitleSetTitle(), j->GetJumpTitleSet(), j->GetResumeCell()});
  if (auto l = boost::dynamic_pointer_cast<qvvob::CMD_Link>(c))
    f.insert(f.end(),
             {l->GetLinkOperation(), l->GetLinkProgramChain(), l->GetLinkButton(), l->GetLinkPart(),
              l->GetLinkProgram(), l->GetLinkCell(), l->GetLinkSubInstruction()});
  if (auto k = boost::dynamic_pointer_cast<qvvob::CMD_Compare>(c))
    f.insert(f.end(),
             {k->GetCompareOperator(), k->GetCompareRegister(), k->IsCompareOperandImmediate(),
              k->GetCompareOperandRegister(), k->GetCompareOperandValue()});
  if (auto s = boost::dynamic_pointer_cast<qvvob::CMD_Set>(c))
    f.insert(f.end(), {s->GetSetOperation(), s->GetSetTarget(), s->IsSetSourceImmediate(),
                       s->GetSetSourceRegister(), s->GetSetSourceValue()});
  if (auto y = boost::dynamic_pointer_cast<qvvob::CMD_SetSystem>(c))
    f.insert(f.end(), {y->GetSetSystemOperation(), y->IsSetSystemImmediate(), y->GetAudioStream(),
                       y->GetSubPictureStream(), y->GetAngle(), y->GetNavigationTimer(),
                       y->GetRegisterModeValue(), y->GetMixingMode(), y->GetHighlightButton()});
  return f;
}

// Our commands against commands made from the bytes libdvdread read.
void ExpectSameCommands(const PGC_CMDTPtr& mine, const pgc_command_tbl_t* theirs) {
  // libdvdread leaves this pointer null for a program chain without commands, and our accessor
  // must then return null too.
  if (!theirs) {
    EXPECT_FALSE(mine);
    return;
  }
  ASSERT_TRUE(mine);
  // The counts are asserted, not just expected, because the loops below index both tables by
  // libdvdread's counts.
  ASSERT_EQ(mine->GetPreCommandCount(), theirs->nr_of_pre);
  ASSERT_EQ(mine->GetPostCommandCount(), theirs->nr_of_post);
  ASSERT_EQ(mine->GetCellCommandCount(), theirs->nr_of_cell);
  auto same = [](const CMDPtr& c, const vm_cmd_t& v) {
    // The reference comes from our own CreateCommand over libdvdread's bytes. This proves that the
    // table hands the right bytes to the decoder; whether the decoding itself is right is checked
    // against the authored XML in CommandsAreTheAuthoredOnes. Bytes that give no command must give
    // none on both sides.
    const CMDPtr ref = CreateCommand(v.bytes);
    ASSERT_EQ(bool(c), bool(ref));
    if (c) {
      EXPECT_EQ(Fields(c), Fields(ref));
    }
  };
  for (int i = 0; i < theirs->nr_of_pre; ++i) same(mine->GetPreCommand(i), theirs->pre_cmds[i]);
  for (int i = 0; i < theirs->nr_of_post; ++i) same(mine->GetPostCommand(i), theirs->post_cmds[i]);
  for (int i = 0; i < theirs->nr_of_cell; ++i) same(mine->GetCellCommand(i), theirs->cell_cmds[i]);
}

// Compares one program chain with all its sub-tables. It serves first-play, menu and title chains
// alike, and a sub-table is compared only where libdvdread has one.
void ExpectSamePgc(const PGCIPtr& p, const pgc_t* d) {
  ASSERT_TRUE(p);
  ASSERT_TRUE(d);
  EXPECT_TRUE(p->IsValid());
  EXPECT_EQ(p->GetProgramCount(), d->nr_of_programs);
  EXPECT_EQ(p->GetCellCount(), d->nr_of_cells);
  ExpectSameTime(p->GetPlaybackTime(), d->playback_time);
  // Our accessors for the next and previous chain answer the low 15 bits, so the top bit of
  // libdvdread's raw field is masked away before comparing.
  EXPECT_EQ(p->GetNextProgramChain(), d->next_pgc_nr & 0x7FFF);
  EXPECT_EQ(p->GetPreviousProgramChain(), d->prev_pgc_nr & 0x7FFF);
  EXPECT_EQ(p->GetGoUpProgramChain(), d->goup_pgc_nr);
  EXPECT_EQ(p->GetStillTime(), d->still_time);
  EXPECT_EQ(p->GetPlaybackMode(), d->pg_playback_mode);
  // Bit 15 of an audio control word marks the stream as available and bits 8 to 10 hold its
  // number: 0x8100 is an available stream 1. The number is compared only for available streams.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(p->IsAudioStreamAvailable(i), (d->audio_control[i] & 0x8000) != 0) << i;
    if (d->audio_control[i] & 0x8000) {
      EXPECT_EQ(p->GetAudioStreamNumber(i), (d->audio_control[i] >> 8) & 7) << i;
    }
  }
  // Bit 31 marks the sub-picture stream as available, bits 24 to 28 give the 4:3 stream number and
  // bits 16 to 20 the wide one. So 0x80010000 is stream 0 on a 4:3 picture and stream 1 on a wide
  // one.
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(p->IsSubpictureStreamAvailable(i), (d->subp_control[i] >> 31) != 0) << i;
    if (d->subp_control[i] >> 31) {
      EXPECT_EQ(p->GetSubpictureStreamNumber4x3(i), int(d->subp_control[i] >> 24) & 0x1F);
      EXPECT_EQ(p->GetSubpictureStreamNumberWide(i), int(d->subp_control[i] >> 16) & 0x1F);
    }
  }
  // A palette entry is a 32-bit word with Y, Cr and Cb in its three low bytes, in that order from
  // the top: 0x00108080 is Y 16 with both colour differences at 128. Cr stands before Cb, which is
  // easy to swap.
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(p->GetPaletteY(i), int(d->palette[i] >> 16) & 0xFF) << i;
    EXPECT_EQ(p->GetPaletteCr(i), int(d->palette[i] >> 8) & 0xFF) << i;
    EXPECT_EQ(p->GetPaletteCb(i), int(d->palette[i]) & 0xFF) << i;
  }
  ExpectSameCommands(p->GetCommandTable(), d->command_tbl);
  // Programs are numbered from 1 in our map while libdvdread's array starts at 0, hence g - 1.
  if (d->program_map) {
    auto map = p->GetProgramMap();
    ASSERT_TRUE(map);
    for (int g = 1; g <= d->nr_of_programs; ++g)
      EXPECT_EQ(map->GetEntryCell(g), d->program_map[g - 1]) << g;
  }
  if (d->cell_playback) {
    auto cells = p->GetCellPlaybackTable();
    ASSERT_TRUE(cells);
    // Cells are numbered from 1 as well. Item 0 here and the item past the last cell, checked
    // after the loop, must both be null.
    EXPECT_FALSE(cells->GetItem(0));
    for (int c = 1; c <= d->nr_of_cells; ++c) {
      SCOPED_TRACE(c);
      const cell_playback_t& dc = d->cell_playback[c - 1];
      auto cell = cells->GetItem(c);
      ASSERT_TRUE(cell);
      EXPECT_EQ(cell->IsAngleBlock(), dc.block_type == 1);
      EXPECT_EQ(cell->IsSeamless(), dc.seamless_play != 0);
      EXPECT_EQ(cell->IsInterleaved(), dc.interleaved != 0);
      EXPECT_EQ(cell->HasClockDiscontinuity(), dc.stc_discontinuity != 0);
      EXPECT_EQ(cell->GetStillTime(), dc.still_time);
      EXPECT_EQ(cell->GetCommandNumber(), dc.cell_cmd_nr);
      EXPECT_EQ(cell->GetFirstSector(), dc.first_sector);
      EXPECT_EQ(cell->GetFirstIlvuEndSector(), dc.first_ilvu_end_sector);
      EXPECT_EQ(cell->GetLastVobuStartSector(), dc.last_vobu_start_sector);
      EXPECT_EQ(cell->GetLastSector(), dc.last_sector);
      ExpectSameTime(cell->GetPlaybackTime(), dc.playback_time);
    }
    EXPECT_FALSE(cells->GetItem(d->nr_of_cells + 1));
  }
  if (d->cell_position) {
    auto pos = p->GetCellPositionTable();
    ASSERT_TRUE(pos);
    for (int c = 1; c <= d->nr_of_cells; ++c) {
      EXPECT_EQ(pos->GetVobId(c), d->cell_position[c - 1].vob_id_nr);
      EXPECT_EQ(pos->GetCellId(c), d->cell_position[c - 1].cell_nr);
    }
  }
}

void ExpectSameAdt(const C_ADTPtr& mine, const c_adt_t* d) {
  if (!d) {
    EXPECT_FALSE(mine);
    return;
  }
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->GetVobCount(), d->nr_of_vobs);
  // The last byte is inclusive, the header takes 8 bytes and each entry 12, so an end of 0x1F
  // gives (32 - 8) / 12 = 2 entries. The VOB count in the header can't be used for this, since a
  // VOB may hold several cells, each with its own entry.
  const int n = int((d->last_byte + 1 - 8) / 12);
  ASSERT_EQ(mine->GetCount(), n);
  for (int i = 0; i < n; ++i) {
    auto e = mine->GetItem(i);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->GetVobId(), d->cell_adr_table[i].vob_id);
    EXPECT_EQ(e->GetCellId(), d->cell_adr_table[i].cell_id);
    EXPECT_EQ(e->GetStartSector(), d->cell_adr_table[i].start_sector);
    EXPECT_EQ(e->GetLastSector(), d->cell_adr_table[i].last_sector);
  }
}

void ExpectSameAdmap(const VOBU_ADMAPPtr& mine, const vobu_admap_t* d) {
  if (!d) {
    EXPECT_FALSE(mine);
    return;
  }
  ASSERT_TRUE(mine);
  // Here the header is only the 4-byte end address and an entry is one 4-byte sector, so an end of
  // 0x0F gives (16 - 4) / 4 = 3 entries.
  const int n = int((d->last_byte + 1 - 4) / 4);
  ASSERT_EQ(mine->GetCount(), n);
  ASSERT_GT(n, 0);
  for (int i = 0; i < n; ++i) EXPECT_EQ(mine->GetSector(i), d->vobu_start_sectors[i]) << i;
  // An index equal to the count answers 0 and does not read behind the map.
  EXPECT_EQ(mine->GetSector(n), 0u);
}

// Walks the whole set through both readers. Beside the comparisons stand some fixed values known
// from the authored XML, such as two title sets and three titles, so the test also fails if both
// readers agree on a set that is not the intended one.
TEST(IfoDvdSet, MatchesLibdvdread) {
  const std::string folder = VideoTs();
  ASSERT_FALSE(folder.empty());
  qvvob::VMGPtr vmg = qvvob::VMG::CreateInstance(folder);
  ASSERT_TRUE(vmg && vmg->IsValid());
  // libdvdread gets the folder that contains VIDEO_TS, while our loader was given VIDEO_TS itself.
  DvdRead dr(dvdset::Set());
  ASSERT_TRUE(dr.dvd);
  ifo_handle_t* v = dr.Ifo(0);
  ASSERT_TRUE(v);

  EXPECT_EQ(vmg->GetFolder(), folder);
  EXPECT_EQ(vmg->GetVersion(), v->vmgi_mat->specification_version);
  EXPECT_EQ(vmg->GetTitleSetCount(), v->vmgi_mat->vmg_nr_of_title_sets);
  EXPECT_EQ(vmg->GetTitleSetCount(), 2);
  EXPECT_EQ(vmg->GetVolumeCount(), v->vmgi_mat->vmg_nr_of_volumes);
  EXPECT_EQ(vmg->GetVolumeNumber(), v->vmgi_mat->vmg_this_volume_nr);
  EXPECT_EQ(vmg->IsSideOne(), (v->vmgi_mat->disc_side & 3) == 1);
  EXPECT_EQ(vmg->GetPosCode(), v->vmgi_mat->vmg_pos_code);
  char provider[32];
  // The identifier fills 32 bytes and has no room for a terminator, so it is compared with memcmp
  // and not as a string.
  ASSERT_TRUE(vmg->GetProviderId(provider));
  EXPECT_EQ(0, std::memcmp(provider, v->vmgi_mat->provider_identifier, 32));
  // A set bit in the category field forbids a region, hence the negation. Region r sits at bit 16
  // + r - 1, so region 3 is bit 18.
  for (int r = 1; r <= 8; ++r)
    EXPECT_EQ(vmg->IsRegionAllowed(r), !((v->vmgi_mat->vmg_category >> (16 + r - 1)) & 1)) << r;
  EXPECT_EQ(vmg->IsMenuNtsc(), v->vmgi_mat->vmgm_video_attr.video_format == 0);
  EXPECT_EQ(vmg->IsMenuMpeg2(), v->vmgi_mat->vmgm_video_attr.mpeg_version == 1);
  EXPECT_EQ(vmg->GetMenuAudioCount(), v->vmgi_mat->nr_of_vmgm_audio_streams);
  EXPECT_EQ(vmg->GetMenuResolution(), (Resolution{720, 480}));

  // Title search pointers.
  TT_SRPTPtr tt = vmg->GetTT_SRPT();
  ASSERT_TRUE(tt);
  ASSERT_EQ(tt->GetCount(), v->tt_srpt->nr_of_srpts);
  ASSERT_EQ(tt->GetCount(), 3);
  // Titles are fetched by an index from 0, unlike the cells of a program chain, which are numbered
  // from 1.
  for (int t = 0; t < tt->GetCount(); ++t) {
    SCOPED_TRACE(t);
    const title_info_t& d = v->tt_srpt->title[t];
    TT_SRPPtr s = tt->GetItem(t);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->GetAngleCount(), d.nr_of_angles);
    EXPECT_EQ(s->GetPartCount(), d.nr_of_ptts);
    EXPECT_EQ(s->GetParentalMask(), d.parental_id);
    EXPECT_EQ(s->GetTitleSetNumber(), d.title_set_nr);
    EXPECT_EQ(s->GetTitleSetTitleNumber(), d.vts_ttn);
    EXPECT_EQ(s->GetTitleSetStartSector(), d.title_set_sector);
    // Our accessor asks the opposite question to libdvdread's flag, so the flag is negated.
    EXPECT_EQ(s->IsOneSequentialPgcTitle(), !d.pb_ty.multi_or_random_pgc_title);
    EXPECT_EQ(s->HasJumpInPrePostCommands(), d.pb_ty.jlc_exists_in_prepost_cmd != 0);
  }
  EXPECT_FALSE(tt->GetItem(3));
  EXPECT_EQ(tt->GetItem(0)->GetPartCount(), 2);  // the two chapters of title 1

  // First-play and menu program chains, menu address maps, title-set attributes.
  if (v->first_play_pgc) ExpectSamePgc(vmg->GetFirstPlayPGCI(), v->first_play_pgc);
  ASSERT_TRUE(v->pgci_ut);
  PGCI_UTPtr ut = vmg->GetMenuPGCI_UT();
  ASSERT_TRUE(ut);
  ASSERT_EQ(ut->GetCount(), v->pgci_ut->nr_of_lus);
  // Each language unit holds its own table of menu program chains, so the walk goes through the
  // units and then through the chains in each one.
  for (int l = 0; l < ut->GetCount(); ++l) {
    LUPtr lu = ut->GetItem(l)->GetLU();
    ASSERT_TRUE(lu);
    const pgcit_t* dl = v->pgci_ut->lu[l].pgcit;
    ASSERT_EQ(lu->GetCount(), dl->nr_of_pgci_srp);
    for (int i = 0; i < lu->GetCount(); ++i) {
      EXPECT_EQ(lu->GetItem(i)->IsEntry(), (dl->pgci_srp[i].entry_id & 0x80) != 0);
      ExpectSamePgc(lu->GetItem(i)->GetPGCI(), dl->pgci_srp[i].pgc);
    }
  }
  ExpectSameAdt(vmg->GetMenuC_ADT(), v->menu_c_adt);
  ExpectSameAdmap(vmg->GetMenuVOBU_ADMAP(), v->menu_vobu_admap);
  VTS_ATRTPtr atrt = vmg->GetVTS_ATRT();
  ASSERT_TRUE(atrt);
  ASSERT_EQ(atrt->GetCount(), v->vts_atrt->nr_of_vtss);
  // Parental and text tables are optional, and only their presence is compared here. Their records
  // are tested over hand-made bytes further down.
  EXPECT_EQ(bool(vmg->GetPTL_MAIT()), v->ptl_mait != nullptr);
  EXPECT_EQ(bool(vmg->GetTXTDT_MG()), v->txtdt_mgi != nullptr);

  IfoFileNames names = vmg->GetIfoFileNames();
  // The manager's file comes first and the title sets follow in number order, so index n is title
  // set n.
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], folder + "VIDEO_TS.IFO");
  EXPECT_EQ(names[1], folder + "VTS_01_0.IFO");
  EXPECT_EQ(names[2], folder + "VTS_02_0.IFO");
  // Title sets are numbered from 1; 0 and count + 1 answer null.
  EXPECT_FALSE(vmg->GetTitleSet(0));
  EXPECT_FALSE(vmg->GetTitleSet(3));

  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    qvvob::VTSPtr vts = vmg->GetTitleSet(n);
    ASSERT_TRUE(vts && vts->IsValid());
    ifo_handle_t* d = dr.Ifo(n);
    ASSERT_TRUE(d);
    const vtsi_mat_t* m = d->vtsi_mat;
    EXPECT_EQ(vts->GetVersion(), m->specification_version);
    EXPECT_EQ(vts->IsMpeg2(), m->vts_video_attr.mpeg_version == 1);
    EXPECT_EQ(vts->IsNtsc(), m->vts_video_attr.video_format == 0);
    EXPECT_TRUE(vts->IsNtsc());
    EXPECT_EQ(vts->IsWide(), m->vts_video_attr.display_aspect_ratio == 3);
    EXPECT_FALSE(vts->IsWide());
    EXPECT_EQ(vts->GetResolution(), (Resolution{720, 480}));
    EXPECT_EQ(vts->HasLine21Field1(), m->vts_video_attr.line21_cc_1 != 0);
    EXPECT_EQ(vts->IsLetterboxed(), m->vts_video_attr.letterboxed != 0);
    ASSERT_EQ(vts->GetAudioCount(), m->nr_of_vts_audio_streams);
    for (int i = 0; i < vts->GetAudioCount(); ++i) {
      SCOPED_TRACE(i);
      const audio_attr_t& a = m->vts_audio_attr[i];
      EXPECT_EQ(vts->GetAudioCoding(i), a.audio_format);
      EXPECT_EQ(vts->HasAudioMultichannelExtension(i), a.multichannel_extension != 0);
      EXPECT_EQ(vts->HasAudioLanguage(i), a.lang_type == 1);
      EXPECT_EQ(vts->GetAudioApplicationMode(i), a.application_mode);
      EXPECT_EQ(vts->GetAudioQuantization(i), a.quantization);
      EXPECT_EQ(vts->GetAudioSampleRate(i), a.sample_frequency);
      EXPECT_EQ(vts->GetAudioChannels(i), a.channels);
      EXPECT_EQ(vts->GetAudioCodeExtension(i), a.code_extension);
      char lang[2] = {};
      ASSERT_TRUE(vts->GetAudioLanguage(i, lang));
      // The two letters are packed with the first one on top, so "en" is 0x656E. Going through
      // uint8_t keeps a char above 0x7F from being sign-extended into the high bits.
      EXPECT_EQ((uint8_t(lang[0]) << 8) | uint8_t(lang[1]), a.lang_code);
      // GetAudioChannels answers the channel count less one (1 for stereo), so the loop needs <=
      // to reach the last channel. The expected value is read from the raw bytes of libdvdread's
      // structure: one byte for each channel, with the field in its top two bits.
      for (int c = 0; c <= vts->GetAudioChannels(i); ++c)
        EXPECT_EQ(vts->GetMultichannelField1(i, c),
                  reinterpret_cast<const uint8_t*>(&m->vts_mu_audio_attr[i])[c] >> 6);
    }
    ASSERT_EQ(vts->GetSubpictureCount(), m->nr_of_vts_subp_streams);
    for (int i = 0; i < vts->GetSubpictureCount(); ++i) {
      char lang[2] = {};
      ASSERT_TRUE(vts->GetSubpictureLanguage(i, lang));
      EXPECT_EQ((uint8_t(lang[0]) << 8) | uint8_t(lang[1]), m->vts_subp_attr[i].lang_code);
      EXPECT_EQ(vts->GetSubpictureCodeExtension(i), m->vts_subp_attr[i].code_extension);
    }
    EXPECT_EQ(vts->GetMenuAudioCount(), m->nr_of_vtsm_audio_streams);
    EXPECT_EQ(vts->IsMenuMpeg2(), m->vtsm_video_attr.mpeg_version == 1);
    // The video manager keeps a copy of each title set's attributes.
    VTS_ATRPtr copy = atrt->GetItem(n - 1)->GetVTS_ATR();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->Title()->GetAudioCount(), vts->GetAudioCount());
    for (int i = 0; i < vts->GetAudioCount(); ++i) {
      EXPECT_EQ(copy->Title()->GetAudioCoding(i), vts->GetAudioCoding(i));
      EXPECT_EQ(copy->Title()->GetAudioQuantization(i), vts->GetAudioQuantization(i));
    }
    EXPECT_EQ(copy->Title()->GetSubpictureCount(), vts->GetSubpictureCount());

    PTT_SRPTPtr ptt = vts->GetPTT_SRPT();
    ASSERT_TRUE(ptt);
    ASSERT_EQ(ptt->GetCount(), d->vts_ptt_srpt->nr_of_srpts);
    for (int t = 0; t < ptt->GetCount(); ++t) {
      TTU_SRPPtr ttu = ptt->GetItem(t);
      ASSERT_TRUE(ttu);
      ASSERT_EQ(ttu->GetCount(), d->vts_ptt_srpt->title[t].nr_of_ptts);
      for (int k = 0; k < ttu->GetCount(); ++k) {
        EXPECT_EQ(ttu->GetItem(k)->GetProgramChainNumber(), d->vts_ptt_srpt->title[t].ptt[k].pgcn);
        EXPECT_EQ(ttu->GetItem(k)->GetProgramNumber(), d->vts_ptt_srpt->title[t].ptt[k].pgn);
      }
    }
    PGCITPtr pgcit = vts->GetPGCIT();
    ASSERT_TRUE(pgcit);
    ASSERT_EQ(pgcit->GetCount(), d->vts_pgcit->nr_of_pgci_srp);
    for (int i = 0; i < pgcit->GetCount(); ++i) {
      SCOPED_TRACE(i);
      VTS_PGCI_SRPPtr srp = pgcit->GetItem(i);
      EXPECT_EQ(srp->IsEntry(), (d->vts_pgcit->pgci_srp[i].entry_id & 0x80) != 0);
      // One byte holds both answers: the top bit marks an entry chain and the low 7 bits give the
      // title, so 0x81 is the entry chain of title 1.
      EXPECT_EQ(srp->GetTitleNumber(), d->vts_pgcit->pgci_srp[i].entry_id & 0x7F);
      EXPECT_EQ(srp->GetParentalMask(), d->vts_pgcit->pgci_srp[i].ptl_id_mask);
      ExpectSamePgc(srp->GetPGCI(), d->vts_pgcit->pgci_srp[i].pgc);
    }
    ExpectSameAdt(vts->GetC_ADT(), d->vts_c_adt);
    ExpectSameAdmap(vts->GetVOBU_ADMAP(), d->vts_vobu_admap);
    ExpectSameAdt(vts->GetMenuC_ADT(), d->menu_c_adt);
    ExpectSameAdmap(vts->GetMenuVOBU_ADMAP(), d->menu_vobu_admap);
    // The time map is compared only when libdvdread found one. The top bit of an entry flags a
    // discontinuity and must not leak into the sector number, so the two are checked separately
    // with a mask and a shift.
    if (d->vts_tmapt) {
      TMAPTPtr tm = vts->GetTMAPT();
      ASSERT_TRUE(tm);
      ASSERT_EQ(tm->GetCount(), d->vts_tmapt->nr_of_tmaps);
      for (int i = 0; i < tm->GetCount(); ++i) {
        TMAPPtr map = tm->GetItem(i)->GetTMAP();
        ASSERT_TRUE(map);
        const vts_tmap_t& dm = d->vts_tmapt->tmap[i];
        EXPECT_EQ(map->GetTimeUnit(), dm.tmu);
        ASSERT_EQ(map->GetEntryCount(), dm.nr_of_entries);
        for (int e = 0; e < map->GetEntryCount(); ++e) {
          EXPECT_EQ(map->GetSector(e), dm.map_ent[e] & 0x7FFFFFFF);
          EXPECT_EQ(map->IsDiscontinuous(e), (dm.map_ent[e] >> 31) != 0);
        }
      }
    }
  }

  // What the import walks: title 1's two parts, title 2's program chain of two cells.
  qvvob::VTSPtr ts1 = vmg->GetTitleSet(1);
  TTU_SRPPtr parts = ts1->GetPTT_SRPT()->GetItem(0);
  ASSERT_EQ(parts->GetCount(), 2);
  EXPECT_EQ(parts->GetItem(1)->GetProgramNumber(), 2);
  // Title 2's chain is item 1, and its two cells come from the two vob elements in the XML.
  PGCIPtr two = ts1->GetPGCIT()->GetItem(1)->GetPGCI();
  EXPECT_EQ(two->GetCellCount(), 2);
  EXPECT_EQ(ts1->GetAudioCount(), 2);
  EXPECT_EQ(ts1->GetAudioCoding(0), 0);  // AC-3
  EXPECT_EQ(ts1->GetAudioCoding(1), 4);  // LPCM
  // These accessors return the raw codes: quantization 0 is the 16-bit track, 2 the 24-bit one in
  // title set 2, and channel code 1 is stereo.
  EXPECT_EQ(ts1->GetAudioQuantization(1), 0);
  EXPECT_EQ(ts1->GetAudioChannels(1), 1);
  EXPECT_EQ(ts1->GetSubpictureCount(), 1);
  qvvob::VTSPtr ts2 = vmg->GetTitleSet(2);
  EXPECT_EQ(ts2->GetAudioCoding(0), 4);
  EXPECT_EQ(ts2->GetAudioQuantization(0), 2);  // 24 bits
  // Title 1 lasts 3 s of 30-frame time code (about 90 frames).
  PBTMPtr t1 = ts1->GetPGCIT()->GetItem(0)->GetPGCI()->GetPlaybackTime();
  // Rate code 3 counts 30 frames to the second, so 3 s give 90. The tolerance of 2 leaves room for
  // a clip that is a frame or two longer or shorter.
  EXPECT_EQ(t1->GetFrameRateCode(), 3);
  EXPECT_NEAR(t1->GetFrameCount(), 90, 2);
}

#endif  // QVVOB_TEST_DVDREAD

// The commands dvdauthor compiled from the set's XML.
TEST(IfoDvdSet, CommandsAreTheAuthoredOnes) {
  // Needs no libdvdread, so it also runs in builds without it. The expected values come from the
  // pre and post elements in dvdset::MakeSet; changing the commands there means changing them
  // here.
  const std::string folder = VideoTs();
  ASSERT_FALSE(folder.empty());
  // CreateInstance takes the path of the manager's file as well as a folder ending in a slash.
  qvvob::VMGPtr vmg = qvvob::VMG::CreateInstance(folder + "VIDEO_TS.IFO");
  PGC_CMDTPtr cmds = vmg->GetTitleSet(1)->GetPGCIT()->GetItem(0)->GetPGCI()->GetCommandTable();
  ASSERT_TRUE(cmds);
  ASSERT_EQ(cmds->GetPreCommandCount(), 1);
  ASSERT_GE(cmds->GetPostCommandCount(), 2);
  // g3=7;
  auto set = boost::dynamic_pointer_cast<qvvob::CMD_Set>(cmds->GetPreCommand(0));
  ASSERT_TRUE(set);
  EXPECT_EQ(set->GetType(), 32);
  EXPECT_EQ(set->GetSetOperation(), 1);
  EXPECT_TRUE(set->IsSetSourceImmediate());
  EXPECT_EQ(set->GetSetTarget(), 3);
  EXPECT_EQ(set->GetSetSourceValue(), 7);
  // if (g3 == 7) g4=1;
  auto cset = boost::dynamic_pointer_cast<qvvob::CMD_CompareSet>(cmds->GetPostCommand(0));
  ASSERT_TRUE(cset);
  EXPECT_EQ(cset->GetType(), 40);
  // Operator 2 is the == of the XML line. Compare and set each have their own register and value
  // in the same command: g3 against 7, then g4 becomes 1.
  EXPECT_EQ(cset->GetCompareOperator(), 2);
  EXPECT_EQ(cset->GetCompareRegister(), 3);
  EXPECT_TRUE(cset->IsCompareOperandImmediate());
  EXPECT_EQ(cset->GetCompareOperandValue(), 7);
  EXPECT_EQ(cset->GetSetTarget(), 4);
  EXPECT_EQ(cset->GetSetSourceValue(), 1);
  // jump title 2; within the title set.
  auto jump = boost::dynamic_pointer_cast<qvvob::CMD_Jump>(cmds->GetPostCommand(1));
  ASSERT_TRUE(jump);
  EXPECT_EQ(jump->GetType(), 4);
  // Operation 3 jumps to a title by its number within the title set. The menu's jump further down
  // is operation 2, which takes a title number of the whole disc, so each is read through a
  // different accessor.
  EXPECT_EQ(jump->GetJumpOperation(), 3);
  EXPECT_EQ(jump->GetJumpTitleSetTitle(), 2);
  // No registers have been handed over with SetContext in this test, and Execute is expected to
  // report false.
  EXPECT_FALSE(jump->Execute());

  // The menu's pre commands: g1=5; g2=g1; g2+=3;
  PGCIPtr menu = vmg->GetMenuPGCI_UT()->GetItem(0)->GetLU()->GetItem(0)->GetPGCI();
  PGC_CMDTPtr mc = menu->GetCommandTable();
  ASSERT_TRUE(mc);
  ASSERT_EQ(mc->GetPreCommandCount(), 3);
  struct Want {
    int op;
    bool immediate;
    int target;
    int source;  // value when immediate, else register
  };
  // Operation 1 assigns and 3 adds. The middle row, g2=g1, is the only one whose source is a
  // register, so its 1 is a register number and not a value.
  const Want want[] = {{1, true, 1, 5}, {1, false, 2, 1}, {3, true, 2, 3}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto s = boost::dynamic_pointer_cast<qvvob::CMD_Set>(mc->GetPreCommand(i));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->GetSetOperation(), want[i].op);
    EXPECT_EQ(s->IsSetSourceImmediate(), want[i].immediate);
    EXPECT_EQ(s->GetSetTarget(), want[i].target);
    EXPECT_EQ(want[i].immediate ? s->GetSetSourceValue() : s->GetSetSourceRegister(),
              want[i].source);
  }
  auto post = boost::dynamic_pointer_cast<qvvob::CMD_Jump>(mc->GetPostCommand(0));
  ASSERT_TRUE(post);
  EXPECT_EQ(post->GetJumpOperation(), 2);
  EXPECT_EQ(post->GetJumpTitle(), 1);
}

// ---------------------------------------------------------------------------------------
// Loading.

TEST(IfoLoad, BackupAndCaseInsensitiveNames) {
  ASSERT_FALSE(VideoTs().empty());
  tv3test::TempDir dir;
  CopyIfos(dir.path());
  // Leaves one file for each way of finding it: the manager and title set 2 exist only as backups,
  // and title set 1 only under a lower-case IFO name. VTS_01_0.BUP is still there in its usual
  // spelling, so the expected names also show that an IFO in another case is preferred to the
  // backup.
  fs::remove(dir.File("VIDEO_TS.IFO"));
  fs::remove(dir.File("VTS_02_0.IFO"));
  fs::rename(dir.File("VTS_01_0.IFO"), dir.File("vts_01_0.ifo"));
  qvvob::VMGPtr vmg = qvvob::VMG::CreateInstance(dir.path() + "/");
  ASSERT_TRUE(vmg->IsValid());
  const IfoFileNames names = vmg->GetIfoFileNames();
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], dir.File("VIDEO_TS.BUP"));
  EXPECT_EQ(names[1], dir.File("vts_01_0.ifo"));
  EXPECT_EQ(names[2], dir.File("VTS_02_0.BUP"));
  EXPECT_EQ(vmg->GetFolder(), dir.path() + "/");
  EXPECT_EQ(vmg->GetTitleSet(2)->GetPGCIT()->GetCount(), 1);
  // A folder joined with a backslash is the same folder.
  EXPECT_EQ(qvvob::VMG::CreateInstance(dir.path() + "\\")->GetFolder(), dir.path() + "/");
}

// Runs the load and expects an exception of type E, or one derived from it, with exactly this
// message. The optional callback can then check the fields particular to E. No exception at all,
// or one of another type, is recorded as a failure and does not end the test, so the cases that
// follow still run.
template <class E>
void ExpectLoadError(const std::function<void()>& load, const std::string& text,
                     const std::function<void(const E&)>& more = nullptr) {
  try {
    load();
    ADD_FAILURE() << "no error, expected: " << text;
  } catch (const E& e) {
    EXPECT_EQ(e.GetMessage(), text);
    if (more) more(e);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong error: " << e.what() << ", expected: " << text;
  }
}

TEST(IfoLoad, RefusesMissingShortForeignAndCutFiles) {
  ASSERT_FALSE(VideoTs().empty());
  {
    SCOPED_TRACE("both copies missing");
    tv3test::TempDir dir;
    // With neither copy present, the error names the backup.
    ExpectLoadError<qverror::ModuleNotAvailableException>(
        [&] { qvvob::VMG::CreateInstance(dir.path() + "/"); },
        "Video manager information file not found.",
        [&](const auto& e) { EXPECT_EQ(e.GetFileName(), dir.File("VIDEO_TS.BUP")); });
  }
  {
    SCOPED_TRACE("a title set missing");
    tv3test::TempDir dir;
    CopyIfos(dir.path());
    fs::remove(dir.File("VTS_02_0.IFO"));
    fs::remove(dir.File("VTS_02_0.BUP"));
    ExpectLoadError<qverror::ModuleNotAvailableException>(
        [&] { qvvob::VMG::CreateInstance(dir.path() + "/"); },
        "Video title set information file not found.");
  }
  {
    SCOPED_TRACE("more title sets announced than described");
    tv3test::TempDir dir;
    CopyIfos(dir.path());
    std::vector<uint8_t> img = tv3test::ReadFile(VideoTs() + "VIDEO_TS.IFO");
    // Byte 0x3F is the low byte of the title-set count, while the attribute table still describes
    // two sets. The folder has no VTS_03_0 file either, and the expected error is the mismatch:
    // the counts are compared before a third title set is looked for.
    img[0x3F] = 99;
    ASSERT_TRUE(tv3test::WriteFile(dir.File("VIDEO_TS.IFO"), img.data(), img.size()));
    const std::string path = dir.File("VIDEO_TS.IFO");
    ExpectLoadError<qverror::InvalidStreamParamException>(
        [&] { qvvob::VMG::CreateInstance(path); },
        "The video manager " + path + " announces 99 title sets and describes 2.",
        [](const auto& e) {
          EXPECT_EQ(e.GetParameterName(), "title sets");
          EXPECT_EQ(e.GetValue(), "99");
          EXPECT_EQ(e.GetExpectedValue(), "2");
        });
  }
  {
    SCOPED_TRACE("no title sets announced");
    tv3test::TempDir dir;
    std::vector<uint8_t> img = tv3test::ReadFile(VideoTs() + "VIDEO_TS.IFO");
    // Only the manager's file is in this folder. With a count of zero no title-set file is needed,
    // and an attribute table that still describes two sets is no obstacle: announcing fewer sets
    // than are described is accepted.
    img[0x3F] = 0;
    ASSERT_TRUE(tv3test::WriteFile(dir.File("VIDEO_TS.IFO"), img.data(), img.size()));
    qvvob::VMGPtr vmg = qvvob::VMG::CreateInstance(dir.File("VIDEO_TS.IFO"));
    EXPECT_EQ(vmg->GetTitleSetCount(), 0);
    EXPECT_FALSE(vmg->GetTitleSet(1));
    EXPECT_EQ(vmg->GetIfoFileNames(), IfoFileNames{dir.File("VIDEO_TS.IFO")});
  }
  {
    SCOPED_TRACE("1023 and 1024 bytes");
    tv3test::TempDir dir;
    std::vector<uint8_t> img = tv3test::ReadFile(VideoTs() + "VIDEO_TS.IFO");
    // 1024 bytes is the least the loader takes. One byte less is reported as a failed read, before
    // the contents are looked at.
    ASSERT_TRUE(tv3test::WriteFile(dir.File("VIDEO_TS.IFO"), img.data(), 1023));
    ExpectLoadError<qverror::AccessDeniedException>(
        [&] { qvvob::VMG::CreateInstance(dir.File("VIDEO_TS.IFO")); },
        "Unable to read from file. Error code: 0x0");
    // 1024 bytes with the right identifier load as far as the file goes: here the title
    // search table lies beyond it.
    ASSERT_TRUE(tv3test::WriteFile(dir.File("VIDEO_TS.IFO"), img.data(), 1024));
    EXPECT_THROW(qvvob::VMG::CreateInstance(dir.File("VIDEO_TS.IFO")),
                 qverror::InvalidStreamException);
  }
  {
    SCOPED_TRACE("a title-set file as the video manager");
    tv3test::TempDir dir;
    // The file is whole and readable but begins with the title-set identifier, so the refusal must
    // come from the first 12 bytes and report both the text found and the text wanted.
    fs::copy_file(VideoTs() + "VTS_01_0.IFO", dir.File("VIDEO_TS.IFO"));
    const std::string path = dir.File("VIDEO_TS.IFO");
    ExpectLoadError<qverror::InvalidStreamParamException>(
        [&] { qvvob::VMG::CreateInstance(path); },
        "File \"" + path + "\" is not a DVD VMG IFO or BUP file.",
        [](const auto& e) {
          EXPECT_EQ(e.GetParameterName(), "First 12 bytes");
          EXPECT_EQ(e.GetExpectedValue(), "DVDVIDEO-VMG");
          EXPECT_EQ(e.GetValue(), "DVDVIDEO-VTS");
        });
  }
  {
    SCOPED_TRACE("cut inside a table");
    tv3test::TempDir dir;
    CopyIfos(dir.path());
    std::vector<uint8_t> img = tv3test::ReadFile(VideoTs() + "VTS_01_0.IFO");
    // The header gives the VOBU map's sector, which times 2048 is its byte position. The file is
    // cut 10 bytes into the map: the 4-byte end address survives with one and a half entries, so
    // the end it states lies beyond the file. The check below makes sure the cut file is still
    // above the minimum size. The whole VTS_01_0.BUP stays in the folder, so the test also shows
    // that a damaged IFO is refused and not replaced by its backup.
    const size_t vobu = 2048 * size_t(View(img).U32(0xE4));
    ASSERT_GT(vobu, 1024u);
    ASSERT_TRUE(tv3test::WriteFile(dir.File("VTS_01_0.IFO"), img.data(), vobu + 10));
    EXPECT_THROW(qvvob::VMG::CreateInstance(dir.path() + "/"), qverror::InvalidStreamException);
  }
}

TEST(IfoLoad, CorruptCountsAndOffsetsAreRefused) {
  ASSERT_FALSE(VideoTs().empty());
  const std::vector<uint8_t> vts = tv3test::ReadFile(VideoTs() + "VTS_01_0.IFO");
  const std::vector<uint8_t> vmg = tv3test::ReadFile(VideoTs() + "VIDEO_TS.IFO");
  const IfoBytes v(vts.data(), vts.size());
  // Byte positions worked out from the undamaged image: the chain table's sector times 2048, then
  // the first chain. The table has an 8-byte header, and the first entry keeps its chain's offset
  // 4 bytes in, hence + 12. That offset counts from the start of the table.
  const size_t pgcit = 2048 * size_t(v.U32(0xCC));
  const size_t pgc = pgcit + v.U32(pgcit + 12);
  struct Case {
    const char* name;
    bool manager;
    std::function<void(std::vector<uint8_t>&)> harm;
  };
  // Each case spoils one field and must be refused while the records are being built. The end of 2
  // for the VOBU map would lie inside the 4-byte end field itself, where 3 is the smallest
  // possible. The first-play address leaves 100 bytes to the end of the file, too few for a
  // program chain header.
  const Case cases[] = {
      {"program chain count", false, [&](auto& b) { Put16(b, pgcit, 0xFFFF); }},
      {"program chain offset", false, [&](auto& b) { Put32(b, pgcit + 12, 0x7FFFFFF0); }},
      {"cell playback offset", false, [&](auto& b) { Put16(b, pgc + 232, 0xFFF0); }},
      {"command table offset", false, [&](auto& b) { Put16(b, pgc + 228, 0xFFF0); }},
      {"table sector", false, [&](auto& b) { Put32(b, 0xE0, 0x00FFFFFF); }},
      {"VOBU map end", false, [&](auto& b) { Put32(b, 2048 * size_t(v.U32(0xE4)), 0x7FFFFFFF); }},
      {"VOBU map end in its header", false,
       [&](auto& b) { Put32(b, 2048 * size_t(v.U32(0xE4)), 2); }},
      {"part table offsets out of order", false,
       [&](auto& b) { Put32(b, 2048 * size_t(v.U32(0xC8)) + 8, 0x40); }},
      {"title count", true, [&](auto& b) { Put16(b, 2048 * size_t(View(vmg).U32(0xC4)), 999); }},
      {"first-play address", true, [&](auto& b) { Put32(b, 0x84, uint32_t(vmg.size() - 100)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that one case's damage can't be the reason for the next one's
    // refusal.
    std::vector<uint8_t> img = c.manager ? vmg : vts;
    c.harm(img);
    if (c.manager) {
      EXPECT_THROW(CreateVmgFromImage(img, "VIDEO_TS.IFO"), qverror::InvalidStreamException);
    } else {
      EXPECT_THROW(CreateVtsFromImage(img, "VTS_01_0.IFO"), qverror::InvalidStreamException);
    }
  }
  // Unharmed images build.
  EXPECT_TRUE(CreateVtsFromImage(vts, "VTS_01_0.IFO")->IsValid());
  // Without these controls the test would still pass if the builders refused every image.
  EXPECT_TRUE(CreateVmgFromImage(vmg, "VIDEO_TS.IFO")->IsValid());
}

// Records handed out stay safe after their owner has gone: they report themselves invalid.
TEST(IfoLoad, RecordsOutlivingTheirOwnerAreDetached) {
  ASSERT_FALSE(VideoTs().empty());
  // Declared outside the block below, so these pointers are still held when the manager, a local
  // of that block, is released at its closing brace.
  PGCIPtr pgci;
  C_PBIPtr cell;
  CMDPtr cmd;
  TT_SRPTPtr tt;
  {
    qvvob::VMGPtr vmg = qvvob::VMG::CreateInstance(VideoTs());
    tt = vmg->GetTT_SRPT();
    pgci = vmg->GetTitleSet(1)->GetPGCIT()->GetItem(0)->GetPGCI();
    cell = pgci->GetCellPlaybackTable()->GetItem(1);
    cmd = pgci->GetCommandTable()->GetPreCommand(0);
    ASSERT_TRUE(pgci->IsValid() && cell->IsValid() && cmd->IsValid());
  }
  // Detached records answer neutrally: counts and sectors are 0, sub-tables are null and
  // permissions are refused. A caller must ask IsValid to tell a detached record from an empty
  // one.
  EXPECT_FALSE(tt->IsValid());
  EXPECT_EQ(tt->GetCount(), 0);
  EXPECT_FALSE(pgci->IsValid());
  EXPECT_EQ(pgci->GetCellCount(), 0);
  EXPECT_FALSE(pgci->GetCellPlaybackTable());
  EXPECT_FALSE(pgci->IsUserOperationPermitted(0));
  EXPECT_FALSE(cell->IsValid());
  EXPECT_EQ(cell->GetLastSector(), 0u);
  EXPECT_FALSE(cmd->IsValid());
  // A detached command still knows its type, but Execute refuses to run it.
  EXPECT_EQ(cmd->GetType(), 32);
  EXPECT_FALSE(cmd->Execute());
  EXPECT_FALSE(pgci->SetContext(nullptr));
}

// ---------------------------------------------------------------------------------------
// Records over hand-made bytes.

TEST(IfoRecords, TableCounts) {
  // Three titles: 8 bytes of header and three 4-byte offsets put the first list at 0x14. A list
  // has no count of its own; its length is the distance to the next offset, or to the end address
  // for the last one, divided by 4. That gives (0x20 - 0x14) / 4 = 3, (0x28 - 0x20) / 4 = 2 and
  // (0x34 - 0x28) / 4 = 3 parts.
  std::vector<uint8_t> ptt(0x34);
  Put16(ptt, 0, 3);
  Put32(ptt, 4, 0x33);
  Put32(ptt, 8, 0x14);
  Put32(ptt, 12, 0x20);
  Put32(ptt, 16, 0x28);
  PTT_SRPT table(View(ptt));
  ASSERT_EQ(table.GetCount(), 3);
  EXPECT_EQ(table.GetItem(0)->GetCount(), 3);
  EXPECT_EQ(table.GetItem(1)->GetCount(), 2);
  EXPECT_EQ(table.GetItem(2)->GetCount(), 3);
  EXPECT_FALSE(table.GetItem(3));
  EXPECT_FALSE(table.GetItem(-1));
  std::vector<uint8_t> none(8);
  Put32(none, 4, 7);
  EXPECT_EQ(PTT_SRPT(View(none)).GetCount(), 0);

  // An end of 0x1F means 32 bytes: less the 8-byte header, that is two entries of 12 bytes.
  std::vector<uint8_t> adt(0x20);
  Put32(adt, 4, 0x1F);
  EXPECT_EQ(C_ADT(View(adt)).GetCount(), 2);
  // The third sector number sits at byte 12, after the 4-byte end address and two entries of 4
  // bytes.
  std::vector<uint8_t> map(16);
  Put32(map, 0, 0x0F);
  Put32(map, 12, 77);
  VOBU_ADMAP m(View(map));
  EXPECT_EQ(m.GetCount(), 3);
  EXPECT_EQ(m.GetSector(2), 77u);
  Put32(map, 0, 3);
  EXPECT_EQ(VOBU_ADMAP(View(map)).GetCount(), 0);

  // Time unit 4, then a count of 2 in bytes 2 and 3. The entry 0x80000009 is sector 9 with the
  // discontinuity bit set, and 0x00000100 is sector 256 without it. Index 2 is past the end and
  // answers 0.
  std::vector<uint8_t> tmap = Bytes({4, 0, 0, 2, 0x80, 0, 0, 9, 0, 0, 1, 0});
  TMAP t(View(tmap));
  EXPECT_EQ(t.GetTimeUnit(), 4);
  EXPECT_TRUE(t.IsDiscontinuous(0));
  EXPECT_EQ(t.GetSector(0), 9u);
  EXPECT_FALSE(t.IsDiscontinuous(1));
  EXPECT_EQ(t.GetSector(1), 256u);
  EXPECT_EQ(t.GetSector(2), 0u);
}

TEST(IfoRecords, ParentalMasksTimesAndProgramChains) {
  // The 64 bytes are 8 parental levels of 4 masks each: the manager's, then one for each of three
  // title sets. Level 8 comes first, so a mask's offset is ((8 - level) * 4 + set) * 2. Title set
  // 3 at level 1 is (28 + 3) * 2 = 62, and the manager at level 1 is 56.
  std::vector<uint8_t> mai(64);
  for (size_t i = 0; i < 32; ++i) Put16(mai, 2 * i, uint16_t(2 * i));  // each mask = its offset
  PTL_MAI masks(View(mai), 3);
  EXPECT_EQ(masks.GetVmgMask(8), 0);
  EXPECT_EQ(masks.GetTitleSetMask(2, 8), 4);
  EXPECT_EQ(masks.GetVmgMask(1), 56);
  EXPECT_EQ(masks.GetTitleSetMask(3, 1), 62);
  // A title set or a level outside the table answers 0, not a neighbouring mask.
  EXPECT_EQ(masks.GetTitleSetMask(4, 1), 0);
  EXPECT_EQ(masks.GetVmgMask(9), 0);

  struct TimeCase {
    int rate_bits;
    int frames;
  };
  // The time is 1 h 2 min 3 s and 4 frames. At 25 frames a second (code 1) that is 4 + 3 * 25 +
  // 120 * 25 + 3600 * 25 and at 30 (code 3) the same sum with 30. Code 2 has no frame rate, so the
  // total is 0.
  for (const TimeCase& c :
       {TimeCase{1, 4 + 75 + 3000 + 90000}, TimeCase{3, 4 + 90 + 3600 + 108000}, TimeCase{2, 0}}) {
    std::vector<uint8_t> b = Bytes({0x01, 0x02, 0x03, (c.rate_bits << 6) | 0x04});
    EXPECT_EQ(PBTM(View(b)).GetFrameCount(), c.frames) << c.rate_bits;
  }

  // Room for the header, a program map of 2 bytes, two cell records of 24 bytes and 8 spare bytes.
  // The offsets not set below stay zero, which means no such table; the command and position
  // tables are therefore expected to be null.
  std::vector<uint8_t> pgc(PGCI::kHeaderSize + 2 + 24 * 2 + 8);
  pgc[2] = 2;                 // programs
  pgc[3] = 2;                 // cells
  Put32(pgc, 8, 0x00000001);  // operation 0 prohibited
  pgc[162] = 0x81;            // playback mode
  pgc[163] = 5;               // still time
  Put16(pgc, 230, PGCI::kHeaderSize);
  pgc[PGCI::kHeaderSize] = 1;
  pgc[PGCI::kHeaderSize + 1] = 2;
  Put16(pgc, 232, PGCI::kHeaderSize + 2);
  Put32(pgc, PGCI::kHeaderSize + 2 + 24 + 20, 1234);  // cell 2's last sector
  PGCI p(View(pgc));
  ASSERT_TRUE(p.IsValid());
  EXPECT_FALSE(p.GetCommandTable());
  EXPECT_TRUE(p.SetContext(nullptr));
  EXPECT_FALSE(p.IsUserOperationPermitted(0));
  EXPECT_TRUE(p.IsUserOperationPermitted(1));
  // Only bit 0 was set, yet operations 4 and 25 are refused too: a clear bit alone does not make
  // an operation permitted.
  EXPECT_FALSE(p.IsUserOperationPermitted(4));
  EXPECT_FALSE(p.IsUserOperationPermitted(25));
  EXPECT_EQ(p.GetStillTime(), 5);
  EXPECT_EQ(p.GetPlaybackMode(), 0x81);
  // Programs are numbered from 1. The program before the first and the one after the last answer
  // cell 0, which is no cell.
  EXPECT_EQ(p.GetProgramMap()->GetEntryCell(0), 0);
  EXPECT_EQ(p.GetProgramMap()->GetEntryCell(2), 2);
  EXPECT_EQ(p.GetProgramMap()->GetEntryCell(3), 0);
  EXPECT_FALSE(p.GetCellPlaybackTable()->GetItem(0));
  EXPECT_EQ(p.GetCellPlaybackTable()->GetItem(2)->GetLastSector(), 1234u);
  EXPECT_FALSE(p.GetCellPositionTable());
  // Three records need 72 bytes and only 48 + 8 are left after the program map.
  pgc[3] = 3;  // a third cell the table has no room for
  EXPECT_THROW(PGCI(View(pgc)), qverror::InvalidStreamException);
}

TEST(IfoRecords, MenuUnitsAndTextEntries) {
  // The low bits give menu type 3 but the entry bit is clear, so the chain does not count as that
  // menu. With 0x83 it does.
  std::vector<uint8_t> srp = Bytes({0x03, 0, 0, 0, 0, 0, 0, 0});
  std::vector<uint8_t> unit(8 + PGCI::kHeaderSize);
  EXPECT_FALSE(VM_PGCI_SRP(View(srp), View(unit)).IsMenu(3));
  srp[0] = 0x83;
  EXPECT_TRUE(VM_PGCI_SRP(View(srp), View(unit)).IsMenu(3));

  struct MenuCase {
    int type;
    int bit;
  };
  // The bits do not fall in step with the types: 4 is 0x20 and 5 is 0x40. Each type is tried
  // twice, with just its own bit set and then with just that bit missing from 0xF8, which is all
  // five together. A lookup of the wrong bit fails one of the two.
  for (const MenuCase& c : {MenuCase{3, 0x80}, MenuCase{4, 0x20}, MenuCase{5, 0x40},
                            MenuCase{6, 0x10}, MenuCase{7, 0x08}}) {
    std::vector<uint8_t> table(16 + 8);
    table[3] = uint8_t(c.bit);
    // The unit starts at byte 16 of the same buffer, where 8 zero bytes make an empty one.
    Put32(table, 4, 16);
    LU_SRP lu(View(table), View(table));
    EXPECT_TRUE(lu.HasMenu(c.type)) << c.type;
    table[3] = uint8_t(0xF8 & ~c.bit);
    EXPECT_FALSE(LU_SRP(View(table), View(table)).HasMenu(c.type)) << c.type;
  }

  // Text entries are numbered from 1 to 99: both 0 and 100 answer null.
  std::vector<uint8_t> txt(210);
  Put16(txt, 4, 0x1111);
  TXTDT_LU lu(View(txt));
  EXPECT_TRUE(lu.IsValid());
  EXPECT_FALSE(lu.GetEntry(0));
  EXPECT_FALSE(lu.GetEntry(100));
  ASSERT_TRUE(lu.GetEntry(99));
  ASSERT_TRUE(lu.GetFirstEntry());
  EXPECT_FALSE(lu.GetFirstEntry()->GetChild());
  EXPECT_EQ(lu.GetTXTDT()->GetCount(), 0);
}

// Attribute accessors and their display-mode preconditions, over a title set's header.
TEST(IfoRecords, TitleSetAttributes) {
  struct Case {
    const char* name;
    uint8_t menu0, title0, title1;
    bool menu_pan, menu_box, pan, box, letterboxed;
  };
  // In the first attribute byte, bits 2 and 3 hold the aspect (3 is wide) and the two lowest bits
  // the display mode: 0x4C is wide with mode 0, 0x41 is 4:3 with mode 1 and 0x42 is 4:3 with mode
  // 2. The menu and title accessors differ for the wide picture: both menu answers are false while
  // both title answers are true. A title counts as letterboxed only with bit 2 of the second byte
  // set and a 4:3 aspect.
  const Case cases[] = {
      // aspect 3 (wide), display modes 0; bit 2 of byte 1 set
      {"wide", 0x4C, 0x4C, 0x04, false, false, true, true, false},
      {"4:3 pan-scan only", 0x41, 0x41, 0x04, true, false, true, false, true},
      {"4:3 letterbox only", 0x42, 0x42, 0x00, false, true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> img = MinimalVts();
    img[0x100] = c.menu0;
    img[0x101] = 0x04;
    img[0x200] = c.title0;
    img[0x201] = c.title1;
    qvvob::VTSPtr vts = CreateVtsFromImage(img, "VTS_01_0.IFO");
    ASSERT_TRUE(vts->IsValid());
    EXPECT_FALSE(vts->GetMenuPGCI_UT());
    EXPECT_EQ(vts->IsMenuPanScanAllowed(), c.menu_pan);
    EXPECT_EQ(vts->IsMenuLetterboxAllowed(), c.menu_box);
    EXPECT_EQ(vts->IsPanScanAllowed(), c.pan);
    EXPECT_EQ(vts->IsLetterboxAllowed(), c.box);
    EXPECT_EQ(vts->IsLetterboxed(), c.letterboxed);
    EXPECT_TRUE(vts->IsMenuLetterboxed());  // no aspect test for the menu
    EXPECT_TRUE(vts->IsMpeg2());
  }
  std::vector<uint8_t> img = MinimalVts();
  img[0x200] = 0x50;    // MPEG-2, 625/50
  img[0x201] = 3 << 3;  // 352 x 288
  img[0x203] = 1;       // one audio stream
  img[0x204] = 0x84;    // LPCM, language present
  img[0x205] = 0x25;    // quantization 0, rate code 2, 6 channels
  img[0x206] = 'd';
  img[0x207] = 'e';
  img[0x318 + 2] = 0xD7;  // extension byte 2 of stream 0
  img[0x318 + 9] = 0x42;
  qvvob::VTSPtr vts = CreateVtsFromImage(img, "x");
  EXPECT_FALSE(vts->IsNtsc());
  EXPECT_EQ(vts->GetResolution(), (Resolution{352, 288}));
  EXPECT_EQ(vts->GetAudioCoding(0), 4);
  EXPECT_TRUE(vts->HasAudioLanguage(0));
  EXPECT_EQ(vts->GetAudioSampleRate(0), 2);
  // The field holds the channel count less one, so 6 channels read as 5.
  EXPECT_EQ(vts->GetAudioChannels(0), 5);
  // 0xD7 is 11 01 0111 in binary, which splits into 3, 1 and 7. Channels are counted from 0, so
  // channel 6 below is one past the last of six and answers 0.
  EXPECT_EQ(vts->GetMultichannelField1(0, 2), 3);
  EXPECT_EQ(vts->GetMultichannelField2(0, 2), 1);
  EXPECT_EQ(vts->GetMultichannelField3(0, 2), 7);
  EXPECT_EQ(vts->GetMultichannelField1(0, 6), 0);
  EXPECT_EQ(vts->GetMultichannelPairByte2(0, 0), 0x42);
  char lang[2] = {'x', 'y'};
  EXPECT_TRUE(vts->GetAudioLanguage(0, lang));
  EXPECT_EQ(std::string(lang, 2), "de");
  // Index equal to the count: neutral answers, output untouched.
  EXPECT_EQ(vts->GetAudioCoding(1), 0);
  lang[0] = 'x';
  EXPECT_FALSE(vts->GetAudioLanguage(1, lang));
  EXPECT_EQ(lang[0], 'x');
  EXPECT_EQ(vts->GetVersion(), 0);
}

TEST(IfoRecords, BoundedReaderNeverReadsOutside) {
  // Three bytes, so each read can be tried just inside and just past the end. A read that would
  // run over the end answers 0 as a whole: U16(2) does not return the one byte it could still
  // reach.
  std::vector<uint8_t> b = Bytes({1, 2, 3});
  IfoBytes v = View(b);
  EXPECT_EQ(v.U8(2), 3);
  EXPECT_EQ(v.U8(3), 0);
  EXPECT_EQ(v.U16(1), 0x0203);
  EXPECT_EQ(v.U16(2), 0);
  EXPECT_EQ(v.U32(0), 0u);
  EXPECT_EQ(v.From(4).size(), 0u);
  EXPECT_EQ(v.From(size_t(-1)).data(), nullptr);
  // The position plus the length would wrap round to 1 here, so a check that simply added them
  // would pass.
  EXPECT_FALSE(v.Has(size_t(-1), 2));
  EXPECT_THROW(v.Need(2, 2, "X"), qverror::InvalidStreamException);
  // Asking for no bytes exactly at the end is allowed, unlike the request before it, which needs
  // one byte too many.
  EXPECT_EQ(v.Need(3, 0, "X").size(), 0u);
}

}  // namespace

namespace {

// A register file for carrying out the set's commands.
struct Regs : qvvob::NavigationRegisters {
  // Keeps 16 bits, so a larger or negative value wraps round. The counter mode is ignored, as the
  // commands run here only need plain storage.
  struct G : qvvob::GeneralRegister {
    uint16_t GetValue() const override { return v; }
    void SetValue(int32_t x) override { v = uint16_t(x); }
    void SetCounterMode(bool) override {}
    uint16_t v = 0;
  };
  Regs() {
    for (auto& g : gprm) g = new G;
  }
  qvvob::GeneralRegisterPtr GetGeneralRegister(int i) override {
    // An index outside 0 to 15 answers null and never reaches the array.
    return i >= 0 && i < 16 ? gprm[size_t(i)] : nullptr;
  }
  qvvob::SystemRegisterPtr GetSystemRegister(int) override { return nullptr; }
  boost::intrusive_ptr<G> gprm[16];
};

// The context given to the video manager reaches every command of every title set and menu.
TEST(IfoDvdSet, ContextReachesEveryCommand) {
  ASSERT_FALSE(VideoTs().empty());
  qvvob::VMGPtr vmg = qvvob::VMG::CreateInstance(VideoTs());
  // SetContext is called on the implementation class, so the public pointer has to be cast first.
  auto* impl = dynamic_cast<qvvob::detail::VMG*>(vmg.get());
  ASSERT_TRUE(impl);
  boost::intrusive_ptr<Regs> regs(new Regs);
  ASSERT_TRUE(impl->SetContext(regs));
  PGC_CMDTPtr menu =
      vmg->GetMenuPGCI_UT()->GetItem(0)->GetLU()->GetItem(0)->GetPGCI()->GetCommandTable();
  // The commands must run in order because each builds on the one before: g1 becomes 5, g2 copies
  // it, and adding 3 makes 8.
  for (int i = 0; i < menu->GetPreCommandCount(); ++i)
    ASSERT_TRUE(menu->GetPreCommand(i)->Execute());
  EXPECT_EQ(regs->gprm[1]->v, 5);  // g1=5; g2=g1; g2+=3;
  EXPECT_EQ(regs->gprm[2]->v, 8);
  PGC_CMDTPtr title = vmg->GetTitleSet(1)->GetPGCIT()->GetItem(0)->GetPGCI()->GetCommandTable();
  // The pre command has to run first: the post command sets g4 only if it finds 7 in g3.
  ASSERT_TRUE(title->GetPreCommand(0)->Execute());   // g3=7;
  ASSERT_TRUE(title->GetPostCommand(0)->Execute());  // if (g3 == 7) g4=1;
  EXPECT_EQ(regs->gprm[3]->v, 7);
  EXPECT_EQ(regs->gprm[4]->v, 1);
  EXPECT_EQ(title->GetPreCommand(0)->GetType(), 32);
  EXPECT_EQ(title->GetContext(), regs);
}

}  // namespace

namespace {

// Program chain table entries that all name one chain of 255 cells: small in bytes, vast in
// records. Loading refuses it instead of building millions of records.
TEST(IfoLoad, TablesPointingAtTheSameBytesAreCapped) {
  // Appends to the minimal image a chain table whose entries all hold the same offset, followed by
  // that single chain. The new table starts at byte 8192, the end of the four sectors, so the
  // header pointer becomes sector 4. The chain announces 255 cells, and its cell table comes
  // straight after its header.
  auto make = [](size_t entries) {
    std::vector<uint8_t> v = MinimalVts();
    const size_t pgcit = v.size();
    const size_t chain = 8 + 8 * entries;
    v.resize(pgcit + chain + PGCI::kHeaderSize + 24 * 255);
    Put32(v, 0xCC, uint32_t(pgcit / 2048));
    Put16(v, pgcit, uint16_t(entries));
    for (size_t i = 0; i < entries; ++i) Put32(v, pgcit + 8 + 8 * i + 4, uint32_t(chain));
    v[pgcit + chain + 3] = 255;
    Put16(v, pgcit + chain + 232, uint16_t(PGCI::kHeaderSize));
    return v;
  };
  // Sharing a chain is not an error in itself: ten entries, or 2550 cells, load, and the last cell
  // can be reached through the last entry.
  qvvob::VTSPtr few = CreateVtsFromImage(make(10), "x");
  EXPECT_EQ(few->GetPGCIT()->GetCount(), 10);
  EXPECT_EQ(
      few->GetPGCIT()->GetItem(9)->GetPGCI()->GetCellPlaybackTable()->GetItem(255)->GetLastSector(),
      0u);
  // The same chain named 2000 times would be 510,000 cells, though the image grows by only 8 bytes
  // an entry.
  EXPECT_THROW(CreateVtsFromImage(make(2000), "x"), qverror::InvalidStreamException);
  // A limit in force counts records built directly as well.
  const std::vector<uint8_t> img = make(50);
  // The limit stays in force while this object lives. Fifty entries of 255 cells make 12,750
  // records, well over 1000, and the table is built straight from its bytes at sector 4, without
  // the title-set loader around it.
  RecordLimit limit(1000);
  EXPECT_THROW(PGCIT(IfoBytes(img.data() + 4 * 2048, img.size() - 4 * 2048)),
               qverror::InvalidStreamException);
}

}  // namespace

namespace {

// The video manager's menu display modes: pan-scan and letterbox-only need a wide menu.
TEST(IfoRecords, ManagerMenuAttributes) {
  struct Case {
    uint8_t video0;
    bool pan, letterbox_only;
  };
  // Bits 2 and 3 are the aspect and the two lowest bits the mode. Wide with mode 0 or 1 allows
  // pan-scan (0x4C, 0x4D) and wide with mode 2 is letterbox only (0x4E). The last two rows have a
  // 4:3 aspect, and there neither answer is true, whatever the mode.
  const Case cases[] = {{0x4C, true, false},
                        {0x4E, false, true},
                        {0x4D, true, false},
                        {0x40, false, false},
                        {0x42, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.video0));
    std::vector<uint8_t> v(2 * 2048);
    std::memcpy(v.data(), "DVDVIDEO-VMG", 12);
    Put32(v, 0xC4, 1);  // empty title search table
    Put32(v, 0xD0, 1);  // and title-set attribute table, sharing the sector
    v[0x23] = 0x05;     // regions 1 and 3 not allowed
    v[0x100] = c.video0;
    qvvob::VMGPtr vmg = CreateVmgFromImage(v, "VIDEO_TS.IFO");
    ASSERT_TRUE(vmg->IsValid());
    EXPECT_EQ(vmg->IsMenuPanScanAllowed(), c.pan);
    EXPECT_EQ(vmg->IsMenuLetterboxOnly(), c.letterbox_only);
    // The first-play address and the menu table pointer were left at zero, which reads as absent
    // and not as a table at the start of the file.
    EXPECT_FALSE(vmg->GetFirstPlayPGCI());
    EXPECT_FALSE(vmg->GetMenuPGCI_UT());
    EXPECT_EQ(vmg->GetTT_SRPT()->GetCount(), 0);
    // 0x05 sets bits 0 and 2, and region r is bit r - 1, so regions 1 and 3 are closed. Numbers
    // outside 1 to 8 are never allowed.
    EXPECT_FALSE(vmg->IsRegionAllowed(1));
    EXPECT_TRUE(vmg->IsRegionAllowed(2));
    EXPECT_FALSE(vmg->IsRegionAllowed(3));
    EXPECT_FALSE(vmg->IsRegionAllowed(0));
    EXPECT_FALSE(vmg->IsRegionAllowed(9));
  }
}

}  // namespace
