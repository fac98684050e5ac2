// A small reader of a written DVD-Video folder, for the tests: the title's length, chapters
// and audio format through libdvdread, and our own walk over the VOB files that checks every
// pack and every navigation pack against the title set's VOBU address map.
#pragma once

#include <dvdread/dvd_reader.h>
#include <dvdread/ifo_read.h>
#include <dvdread/nav_read.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tv3test/support.h"

namespace dvdprobe {

struct Title {
  bool opened = false;
  std::string error;
  int titles = 0;
  int chapters = 0;
  int cells = 0;
  double seconds = 0;  // program chain playback time
  int audio_streams = 0;
  int audio_format = -1;  // 0 AC-3, 2 MPEG-1, 4 LPCM
  int audio_channels = 0;
  int audio_quantization = 0;
  int video_format = -1;  // 0 NTSC, 1 PAL
  int mpeg_version = -1;
  std::vector<uint32_t> vobu_sectors;                       // from VTS_VOBU_ADMAP
  std::vector<std::pair<uint32_t, uint32_t>> cell_sectors;  // from VTS_C_ADT
  uint32_t last_cell_sector = 0;
  std::vector<uint32_t> time_map;  // VOBU sector at every time unit, from VTS_TMAPT
  int time_unit = 0;               // seconds
};

inline double TimeSeconds(const dvd_time_t& t) {
  auto bcd = [](uint8_t v) { return (v >> 4) * 10 + (v & 15); };
  const double fps = (t.frame_u >> 6) == 1 ? 25.0 : 30000.0 / 1001.0;
  return bcd(t.hour) * 3600.0 + bcd(t.minute) * 60.0 + bcd(t.second) + bcd(t.frame_u & 0x3F) / fps;
}

inline Title ReadTitle(const std::string& folder) {
  Title r;
  dvd_reader_t* dvd = DVDOpen(folder.c_str());
  if (!dvd) {
    r.error = "DVDOpen failed";
    return r;
  }
  ifo_handle_t* vmg = ifoOpen(dvd, 0);
  if (!vmg) {
    r.error = "VIDEO_TS.IFO unreadable";
    DVDClose(dvd);
    return r;
  }
  r.titles = vmg->tt_srpt->nr_of_srpts;
  const int chapters_vmg = vmg->tt_srpt->title[0].nr_of_ptts;
  ifo_handle_t* vts = ifoOpen(dvd, vmg->tt_srpt->title[0].title_set_nr);
  if (!vts) {
    r.error = "VTS_01_0.IFO unreadable";
    ifoClose(vmg);
    DVDClose(dvd);
    return r;
  }
  r.opened = true;
  const pgc_t* pgc = vts->vts_pgcit->pgci_srp[0].pgc;
  r.chapters = vts->vts_ptt_srpt->title[0].nr_of_ptts;
  if (r.chapters != chapters_vmg) r.error = "chapter counts of VMG and VTS differ";
  r.cells = pgc->nr_of_cells;
  r.seconds = TimeSeconds(pgc->playback_time);
  r.audio_streams = vts->vtsi_mat->nr_of_vts_audio_streams;
  r.audio_format = vts->vtsi_mat->vts_audio_attr[0].audio_format;
  r.audio_channels = vts->vtsi_mat->vts_audio_attr[0].channels + 1;
  r.audio_quantization = vts->vtsi_mat->vts_audio_attr[0].quantization;
  r.video_format = vts->vtsi_mat->vts_video_attr.video_format;
  r.mpeg_version = vts->vtsi_mat->vts_video_attr.mpeg_version;
  const size_t n = (vts->vts_vobu_admap->last_byte + 1 - VOBU_ADMAP_SIZE) / 4;
  r.vobu_sectors.assign(vts->vts_vobu_admap->vobu_start_sectors,
                        vts->vts_vobu_admap->vobu_start_sectors + n);
  const size_t cells = (vts->vts_c_adt->last_byte + 1 - C_ADT_SIZE) / sizeof(cell_adr_t);
  for (size_t i = 0; i < cells; ++i)
    r.cell_sectors.emplace_back(uint32_t{vts->vts_c_adt->cell_adr_table[i].start_sector},
                                uint32_t{vts->vts_c_adt->cell_adr_table[i].last_sector});
  r.last_cell_sector = pgc->cell_playback[pgc->nr_of_cells - 1].last_sector;
  if (vts->vts_tmapt && vts->vts_tmapt->nr_of_tmaps > 0) {
    const vts_tmap_t& m = vts->vts_tmapt->tmap[0];
    r.time_unit = m.tmu;
    for (int i = 0; i < m.nr_of_entries; ++i) r.time_map.push_back(m.map_ent[i] & 0x7FFFFFFF);
  }
  ifoClose(vts);
  ifoClose(vmg);
  DVDClose(dvd);
  return r;
}

// Concatenated title VOB files VTS_01_1.VOB ... as one byte run.
inline std::vector<uint8_t> ReadTitleVobs(const std::string& video_ts, int* files = nullptr) {
  std::vector<uint8_t> all;
  int count = 0;
  for (int i = 1; i <= 9; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/VTS_01_%d.VOB", i);
    FILE* f = std::fopen((video_ts + name).c_str(), "rb");
    if (!f) break;
    std::fclose(f);
    auto bytes = tv3test::ReadFile(video_ts + name);
    all.insert(all.end(), bytes.begin(), bytes.end());
    ++count;
  }
  if (files) *files = count;
  return all;
}

// Checks of our own over the VOB bytes; returns an empty string when all hold.
inline std::string CheckNavigation(const std::vector<uint8_t>& vob, const Title& t) {
  if (vob.empty() || vob.size() % 2048) return "VOB size not a multiple of 2048";
  const size_t sectors = vob.size() / 2048;
  for (size_t s = 0; s < sectors; ++s) {
    const uint8_t* p = vob.data() + s * 2048;
    if (p[0] || p[1] || p[2] != 1 || p[3] != 0xBA)
      return "sector " + std::to_string(s) + " not a pack";
  }
  if (t.vobu_sectors.empty() || t.vobu_sectors[0] != 0) return "VOBU map does not start at 0";
  if (t.last_cell_sector != sectors - 1) return "last cell does not end at the last sector";
  // Every navigation pack found is in the map, and every map entry is a navigation pack.
  std::vector<uint32_t> navs;
  for (size_t s = 0; s < sectors; ++s) {
    const uint8_t* p = vob.data() + s * 2048;
    if (p[14] == 0 && p[15] == 0 && p[16] == 1 && p[17] == 0xBB && p[38 + 3] == 0xBF &&
        p[38 + 6] == 0)
      navs.push_back(static_cast<uint32_t>(s));
  }
  if (navs != t.vobu_sectors) return "navigation packs differ from the VOBU map";
  for (size_t i = 0; i < navs.size(); ++i) {
    const uint8_t* p = vob.data() + size_t{navs[i]} * 2048;
    pci_t pci;
    dsi_t dsi;
    navRead_PCI(&pci, const_cast<unsigned char*>(p + 0x2D));
    navRead_DSI(&dsi, const_cast<unsigned char*>(p + DSI_START_BYTE));
    const uint32_t end = i + 1 < navs.size() ? navs[i + 1] - 1 : static_cast<uint32_t>(sectors - 1);
    if (pci.pci_gi.nv_pck_lbn != navs[i] || dsi.dsi_gi.nv_pck_lbn != navs[i])
      return "nv_pck_lbn wrong at VOBU " + std::to_string(i);
    if (dsi.dsi_gi.vobu_ea != end - navs[i]) return "vobu_ea wrong at VOBU " + std::to_string(i);
    if (pci.pci_gi.vobu_e_ptm <= pci.pci_gi.vobu_s_ptm) return "VOBU times not increasing";
    if (i > 0) {
      const uint8_t* q = vob.data() + size_t{navs[i - 1]} * 2048;
      pci_t prev;
      navRead_PCI(&prev, const_cast<unsigned char*>(q + 0x2D));
      if (prev.pci_gi.vobu_e_ptm != pci.pci_gi.vobu_s_ptm) return "VOBU times not contiguous";
    }
    const uint32_t next = dsi.vobu_sri.next_vobu;
    const bool cell_ends = i + 1 == navs.size() || dsi.dsi_gi.vobu_c_idn != 0;
    if (i + 1 < navs.size() && next != SRI_END_OF_CELL &&
        (next & 0x3FFFFFFF) != navs[i + 1] - navs[i])
      return "next_vobu wrong at VOBU " + std::to_string(i);
    if (i + 1 == navs.size() && next != SRI_END_OF_CELL) return "last VOBU has a next";
    if (i > 0 && dsi.vobu_sri.prev_vobu != SRI_END_OF_CELL &&
        (dsi.vobu_sri.prev_vobu & 0x3FFFFFFF) != navs[i] - navs[i - 1])
      return "prev_vobu wrong at VOBU " + std::to_string(i);
    if (dsi.dsi_gi.vobu_1stref_ea == 0 || dsi.dsi_gi.vobu_1stref_ea > dsi.dsi_gi.vobu_ea)
      return "first reference picture end outside the VOBU";
    (void)cell_ends;
    // The cell the VOBU belongs to, by the cell address table, and its elapsed time there.
    size_t cell = 0;
    while (cell + 1 < t.cell_sectors.size() && t.cell_sectors[cell].second < navs[i]) ++cell;
    if (dsi.dsi_gi.vobu_c_idn != cell + 1) return "cell id wrong at VOBU " + std::to_string(i);
    const bool first_in_cell = t.cell_sectors[cell].first == navs[i];
    const double eltm = TimeSeconds(dsi.dsi_gi.c_eltm);
    if (first_in_cell != (eltm == 0)) return "cell time wrong at VOBU " + std::to_string(i);
    // Every search pointer leads to the start of a VOBU of the same cell.
    auto lands = [&](uint32_t v, bool forward) {
      if (v == SRI_END_OF_CELL) return true;
      const uint32_t off = v & 0x3FFFFFFF;
      const int64_t target = forward ? int64_t{navs[i]} + off : int64_t{navs[i]} - off;
      return std::binary_search(navs.begin(), navs.end(), static_cast<uint32_t>(target)) &&
             target >= t.cell_sectors[cell].first && target <= t.cell_sectors[cell].second;
    };
    for (int k = 0; k < 19; ++k)
      if (!lands(dsi.vobu_sri.fwda[k], true) || !lands(dsi.vobu_sri.bwda[k], false))
        return "search pointer off a VOBU at VOBU " + std::to_string(i);
  }
  // Cells follow each other and start at VOBUs; the time map points at VOBUs, in order.
  for (size_t c = 0; c < t.cell_sectors.size(); ++c) {
    if (!std::binary_search(navs.begin(), navs.end(), t.cell_sectors[c].first))
      return "cell does not start at a VOBU";
    if (c > 0 && t.cell_sectors[c].first != t.cell_sectors[c - 1].second + 1)
      return "cells not contiguous";
  }
  for (size_t k = 0; k < t.time_map.size(); ++k) {
    if (!std::binary_search(navs.begin(), navs.end(), t.time_map[k]))
      return "time map entry off a VOBU";
    if (k > 0 && t.time_map[k] < t.time_map[k - 1]) return "time map not in order";
  }
  return std::string();
}

// How far, in seconds, the video read so far runs ahead of the audio at the same place of the
// VOB: the largest gap between the latest video time and an audio packet's time.
inline double InterleaveGap(const std::vector<uint8_t>& vob) {
  auto pts = [](const uint8_t* q) {
    return static_cast<double>((int64_t{(q[0] >> 1) & 7} << 30) | (int64_t{q[1]} << 22) |
                               (int64_t{q[2] >> 1} << 15) | (int64_t{q[3]} << 7) | (q[4] >> 1)) /
           90000.0;
  };
  double video = -1, gap = 0;
  for (size_t s = 0; s + 2048 <= vob.size(); s += 2048) {
    const uint8_t* p = vob.data() + s;
    const uint8_t sid = p[17];
    if (!(p[21] & 0x80) || (sid != 0xE0 && sid != 0xC0 && sid != 0xBD)) continue;
    const double t = pts(p + 23);
    if (sid == 0xE0)
      video = std::max(video, t);
    else if (video >= 0)
      gap = std::max(gap, video - t);
  }
  return gap;
}

// Seconds from the first packet's time to the last packet's end, as ffprobe reads them.
inline double Span(const std::string& vob, const std::string& stream) {
  std::string out;
  tv3test::Run({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                "packet=pts_time,duration_time", "-of", "csv=p=0", vob},
               &out);
  double first = -1, end = 0;
  size_t at = 0;
  while (at < out.size()) {
    const size_t nl = out.find('\n', at);
    const std::string line = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? out.size() : nl + 1;
    const size_t comma = line.find(',');
    if (comma == std::string::npos || line.compare(0, 3, "N/A") == 0) continue;
    const double pts = std::stod(line.substr(0, comma));
    const double dur =
        line.compare(comma + 1, 3, "N/A") == 0 ? 0 : std::stod(line.substr(comma + 1));
    if (first < 0 || pts < first) first = pts;
    end = std::max(end, pts + dur);
  }
  return first < 0 ? 0 : end - first;
}

}  // namespace dvdprobe
