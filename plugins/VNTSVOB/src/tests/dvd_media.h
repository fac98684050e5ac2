// DVD-Video folders authored at test time with ffmpeg and dvdauthor: title 1 of three cells
// (chapters at 0, 1 and 2 s) with AC-3 and LPCM sound, title 2 of one cell.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "dvd_set.h"
#include "tv3test/support.h"

namespace vobtest {

inline constexpr int64_t kFrame = 900900;  // NTSC frame, 27 MHz

// The VIDEO_TS/ (with its trailing separator) of the folder `make` authors once as `name`, or
// an empty string when it cannot be made.
inline std::string VideoTsOf(const std::string& name, bool (*make)(const std::string& path)) {
  const std::string set = tv3test::EnsureFile(name, make);
  return set.empty() ? set : set + "/VIDEO_TS/";
}

// Authors at `path` a set of one title set holding one title of `vob`, whose title set has the
// audio and sub-picture `streams` (dvdauthor elements), with chapters at the `chapters` times
// (dvdauthor's list; none given, the title is one cell) and pictures of `aspect` in
// `video_format` (NTSC or PAL).
inline bool AuthorTitle(const std::string& path, const std::string& streams, const std::string& vob,
                        const std::string& chapters = "", const std::string& aspect = "4:3",
                        const std::string& video_format = "NTSC") {
  const std::string xml = "<dvdauthor dest=\"" + path +
                          "\"><vmgm/><titleset><titles><video format=\"" +
                          (video_format == "PAL" ? "pal" : "ntsc") + "\" aspect=\"" + aspect +
                          "\"/>" + streams + "<pgc><vob file=\"" + vob + "\"" +
                          (chapters.empty() ? "" : " chapters=\"" + chapters + "\"") +
                          "/></pgc></titles></titleset></dvdauthor>";
  return dvdset::Author(path, xml, video_format.c_str());
}

// The title's clip is the one the DVD-Video library's tests author their sets from.
inline std::string Clip() {
  return dvdset::TwoAudioClip();
}

inline bool MakeFolder(const std::string& path) {
  const std::string clip = Clip();
  if (clip.empty()) return false;
  const std::string xml = "<dvdauthor dest=\"" + path +
                          "\"><vmgm/><titleset><titles><video format=\"ntsc\" aspect=\"4:3\"/>"
                          "<audio format=\"ac3\" lang=\"en\"/><audio format=\"pcm\" lang=\"de\"/>"
                          "<pgc><vob file=\"" +
                          clip +
                          "\" chapters=\"0,0:00:01.000,0:00:02.000\"/></pgc>"
                          "<pgc><vob file=\"" +
                          clip + "\"/></pgc></titles></titleset></dvdauthor>";
  const bool ok = dvdset::Author(path, xml);
  return ok;
}

// 2 s of NTSC MPEG-2 with MPEG-1 Layer II sound of `channels`.
inline std::string Mp2Clip(int channels = 2) {
  return tv3test::EnsureMedia(channels == 2 ? "vntsvob_mp2.mpg" : "vntsvob_mp2_mono.mpg",
                              {"-threads", "1",
                               "-f",       "lavfi",
                               "-i",       "testsrc=size=720x480:rate=30000/1001:duration=2",
                               "-f",       "lavfi",
                               "-i",       "sine=frequency=440:sample_rate=48000:duration=2",
                               "-map",     "0",
                               "-map",     "1",
                               "-c:v",     "mpeg2video",
                               "-b:v",     "2M",
                               "-g",       "15",
                               "-bf",      "2",
                               "-aspect",  "4:3",
                               "-c:a",     "mp2",
                               "-b:a",     "192k",
                               "-ac",      std::to_string(channels),
                               "-threads", "1",
                               "-f",       "dvd"});
}

// A folder whose one title of two cells has MPEG sound.
inline bool MakeMp2Folder(const std::string& path) {
  const std::string clip = Mp2Clip();
  if (clip.empty()) return false;
  return AuthorTitle(path, "<audio format=\"mp2\"/>", clip, "0,0:00:01.000");
}

inline std::string Mp2VideoTs() {
  return VideoTsOf("vntsvob_mp2_set", MakeMp2Folder);
}

// Its mono sound marked stereo in the title set, as dvdauthor marks every MPEG track.
inline bool MakeMonoMp2Folder(const std::string& path) {
  const std::string clip = Mp2Clip(1);
  return !clip.empty() && AuthorTitle(path, "<audio format=\"mp2\"/>", clip);
}

inline std::string MonoMp2VideoTs() {
  return VideoTsOf("vntsvob_mp2_mono_set", MakeMonoMp2Folder);
}

// The two cells of the MPEG-sound folder with an English subtitle stream (0x20): a white bar
// shown from 0.2 to 0.8 s and from 1.2 to 1.8 s, authored with spumux.
inline bool MakeSubtitleFolder(const std::string& path) {
  const std::string clip = Mp2Clip();
  const std::string bar = tv3test::EnsureMedia(
      "vntsvob_subbar.png", {"-f", "lavfi", "-i",
                             "color=c=black@0.0:s=720x480,format=rgba,"
                             "drawbox=x=200:y=380:w=320:h=40:color=white@1.0:t=fill",
                             "-frames:v", "1"});
  if (clip.empty() || bar.empty()) return false;
  const std::string spu =
      "<subpictures><stream><spu start=\"00:00:00.20\" end=\"00:00:00.80\" "
      "image=\"" +
      bar +
      "\" force=\"yes\"/><spu start=\"00:00:01.20\" end=\"00:00:01.80\" "
      "image=\"" +
      bar + "\" force=\"yes\"/></stream></subpictures>";
  const std::string spu_path = path + ".spu.xml", subbed = path + ".mpg";
  if (!tv3test::WriteFile(spu_path, spu.data(), spu.size())) return false;
  setenv("VIDEO_FORMAT", "NTSC", 1);
  const std::string command = "spumux -s 0 '" + spu_path + "' < '" + clip + "' > '" + subbed + "'";
  const bool muxed = tv3test::Run({"sh", "-c", command}) == 0;
  std::remove(spu_path.c_str());
  if (!muxed) return false;
  const bool ok = AuthorTitle(path, "<audio format=\"mp2\"/><subpicture lang=\"en\"/>", subbed,
                              "0,0:00:01.000");
  std::remove(subbed.c_str());
  return ok;
}

inline std::string SubtitleVideoTs() {
  return VideoTsOf("vntsvob_sub_set", MakeSubtitleFolder);
}

// Three seconds in GOPs of 15 pictures without B pictures, with AC-3 sound, authored as one title
// of three cells (chapters at 0, 1 and 2 s), then made a title of two parts whose second part is a
// block of two angles of equal length: cells 2 and 3 become the block's first and last cell. A
// disc's angle cells start closed GOPs, as these do.
inline bool MakeAngleFolder(const std::string& path) {
  const std::string clip =
      tv3test::EnsureMedia("vntsvob_angles.mpg", {"-threads",
                                                  "1",
                                                  "-f",
                                                  "lavfi",
                                                  "-i",
                                                  "testsrc=size=720x480:rate=30000/1001:duration=3",
                                                  "-f",
                                                  "lavfi",
                                                  "-i",
                                                  "sine=frequency=440:sample_rate=48000:duration=3",
                                                  "-map",
                                                  "0",
                                                  "-map",
                                                  "1",
                                                  "-c:v",
                                                  "mpeg2video",
                                                  "-b:v",
                                                  "2M",
                                                  "-g",
                                                  "15",
                                                  "-bf",
                                                  "0",
                                                  "-flags",
                                                  "+cgop",
                                                  "-sc_threshold",
                                                  "1000000000",
                                                  "-aspect",
                                                  "4:3",
                                                  "-c:a",
                                                  "ac3",
                                                  "-b:a",
                                                  "192k",
                                                  "-ac",
                                                  "2",
                                                  "-threads",
                                                  "1",
                                                  "-f",
                                                  "dvd"});
  if (clip.empty()) return false;
  const bool ok = AuthorTitle(path, "<audio format=\"ac3\"/>", clip, "0,0:00:01.000,0:00:02.000");
  if (!ok) return false;
  auto be32 = [](const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
  };
  auto be16 = [](const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) << 8 | b[at + 1];
  };
  for (const char* name : {"VIDEO_TS.IFO", "VIDEO_TS.BUP"}) {
    const std::string file = path + "/VIDEO_TS/" + name;
    std::vector<uint8_t> vmg = tv3test::ReadFile(file);
    if (vmg.size() < 0x100) return false;
    // The title search pointer table: two angles, two parts.
    const size_t tt = size_t(be32(vmg, 0xC4)) * 2048 + 8;
    if (tt + 12 > vmg.size()) return false;
    vmg[tt + 1] = 2;
    vmg[tt + 2] = 0;
    vmg[tt + 3] = 2;
    if (!tv3test::WriteFile(file, vmg.data(), vmg.size())) return false;
  }
  for (const char* name : {"VTS_01_0.IFO", "VTS_01_0.BUP"}) {
    const std::string file = path + "/VIDEO_TS/" + name;
    std::vector<uint8_t> vts = tv3test::ReadFile(file);
    if (vts.size() < 0x100) return false;
    const size_t pgcit = size_t(be32(vts, 0xCC)) * 2048;
    if (pgcit + 16 > vts.size()) return false;
    const size_t pgc = pgcit + be32(vts, pgcit + 12);
    if (pgc + 0xEC > vts.size() || vts[pgc + 3] != 3) return false;
    // Two programs: the second holds cells 2 and 3, an angle block.
    vts[pgc + 2] = 2;
    const size_t pbit = pgc + be16(vts, pgc + 0xE8);
    if (pbit + 3 * 24 > vts.size()) return false;
    vts[pbit + 24] = uint8_t((vts[pbit + 24] & 0x0F) | 0x50);
    vts[pbit + 48] = uint8_t((vts[pbit + 48] & 0x0F) | 0xD0);
    if (!tv3test::WriteFile(file, vts.data(), vts.size())) return false;
  }
  return true;
}

inline std::string AngleVideoTs() {
  return VideoTsOf("vntsvob_angles_set", MakeAngleFolder);
}

// Two seconds of film (48 progressive pictures at 23.976) carried as NTSC with soft 3:2
// pulldown: the stream says 29.97 frames, interlaced, and its pictures' repeat_first_field
// and top_field_first follow the cadence in display order. With MPEG sound, in two cells.
// `seconds` of film in closed GOPs of `gop` pictures, with chapters at the `chapters` times.
inline bool MakeFilmFolderOf(const std::string& path, const std::string& seconds, int gop,
                             const std::string& chapters) {
  const std::string film = path + ".film.m2v", soft = path + ".soft.m2v", clip = path + ".mpg";
  if (tv3test::Run({"ffmpeg",
                    "-v",
                    "error",
                    "-y",
                    "-threads",
                    "1",
                    "-f",
                    "lavfi",
                    "-i",
                    "testsrc=size=720x480:rate=24000/1001:duration=" + seconds,
                    "-c:v",
                    "mpeg2video",
                    "-b:v",
                    "2M",
                    "-bf",
                    "2",
                    "-g",
                    std::to_string(gop),
                    "-flags",
                    "+cgop",
                    "-sc_threshold",
                    "1000000000",
                    "-aspect",
                    "4:3",
                    "-threads",
                    "1",
                    film}) != 0)
    return false;
  std::vector<uint8_t> b = tv3test::ReadFile(film);
  std::remove(film.c_str());
  int temporal_reference = 0, gop_base = 0, gop_max = -1;
  for (size_t i = 0; i + 9 < b.size(); ++i) {
    if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1) continue;
    const uint8_t code = b[i + 3];
    if (code == 0xB3) {
      b[i + 7] = uint8_t((b[i + 7] & 0xF0) | 4);  // 29.97
    } else if (code == 0xB8) {
      gop_base += gop_max + 1;
      gop_max = -1;
    } else if (code == 0x00) {
      temporal_reference = (b[i + 4] << 2) | (b[i + 5] >> 6);
      gop_max = std::max(gop_max, temporal_reference);
    } else if (code == 0xB5 && (b[i + 4] >> 4) == 1) {
      b[i + 5] &= uint8_t(~0x08);  // not a progressive sequence
    } else if (code == 0xB5 && (b[i + 4] >> 4) == 8) {
      const int n = (gop_base + temporal_reference) % 4;
      const bool tff = n == 0 || n == 3, rff = n == 0 || n == 2;
      uint8_t& flags = b[i + 7];
      flags = uint8_t((flags & ~0x82) | (tff ? 0x80 : 0) | (rff ? 0x02 : 0));
    }
  }
  if (!tv3test::WriteFile(soft, b.data(), b.size())) return false;
  const bool muxed =
      tv3test::Run({"ffmpeg",   "-y",
                    "-v",       "error",
                    "-threads", "1",
                    "-fflags",  "+genpts",
                    "-f",       "mpegvideo",
                    "-i",       soft,
                    "-f",       "lavfi",
                    "-i",       "sine=frequency=440:sample_rate=48000:duration=" + seconds,
                    "-map",     "0",
                    "-map",     "1",
                    "-c:v",     "copy",
                    "-c:a",     "mp2",
                    "-b:a",     "192k",
                    "-ac",      "2",
                    "-threads", "1",
                    "-f",       "dvd",
                    clip}) == 0;
  std::remove(soft.c_str());
  if (!muxed) return false;
  const bool ok = AuthorTitle(path, "<audio format=\"mp2\"/>", clip, chapters);
  std::remove(clip.c_str());
  return ok;
}

inline bool MakeFilmFolder(const std::string& path) {
  return MakeFilmFolderOf(path, "2", 12, "0,0:00:01.000");
}

inline std::string FilmVideoTs() {
  return VideoTsOf("vntsvob_film_set", MakeFilmFolder);
}

// 150 film pictures in four cells whose joints fall inside the 3:2 cadence.
inline bool MakeOffCadenceFilmFolder(const std::string& path) {
  return MakeFilmFolderOf(path, "6.256", 15, "0,0:00:01.000,0:00:02.500,0:00:04.000");
}

inline std::string OffCadenceFilmVideoTs() {
  return VideoTsOf("vntsvob_film_joints_set", MakeOffCadenceFilmFolder);
}

// A folder of one second of interlaced pictures coded bottom field first, with LPCM sound.
inline bool MakeBottomFirstFolder(const std::string& path) {
  const std::string clip = tv3test::EnsureMedia(
      "vntsvob_bff.mpg", {"-threads",    "1",
                          "-f",          "lavfi",
                          "-i",          "testsrc=size=720x480:rate=30000/1001:duration=1",
                          "-f",          "lavfi",
                          "-i",          "sine=frequency=440:sample_rate=48000:duration=1",
                          "-map",        "0",
                          "-map",        "1",
                          "-c:v",        "mpeg2video",
                          "-b:v",        "2M",
                          "-g",          "15",
                          "-bf",         "2",
                          "-flags",      "+ilme+ildct",
                          "-top",        "0",
                          "-aspect",     "4:3",
                          "-c:a",        "pcm_dvd",
                          "-sample_fmt", "s16",
                          "-ac",         "2",
                          "-threads",    "1",
                          "-f",          "dvd"});
  if (clip.empty()) return false;
  return AuthorTitle(path, "<audio format=\"pcm\"/>", clip);
}

// One second of pictures with `streams` AC-3 streams of one tone, their channels set by
// `channels` (ffmpeg's arguments).
inline std::string OneSecondAc3Clip(const std::string& name, int streams,
                                    const std::vector<std::string>& channels) {
  std::vector<std::string> args = {"-threads", "1",
                                   "-f",       "lavfi",
                                   "-i",       "testsrc=size=720x480:rate=30000/1001:duration=1",
                                   "-f",       "lavfi",
                                   "-i",       "sine=frequency=440:sample_rate=48000:duration=1",
                                   "-map",     "0"};
  for (int i = 0; i < streams; ++i) args.insert(args.end(), {"-map", "1"});
  args.insert(args.end(), {"-c:v", "mpeg2video", "-b:v", "2M", "-g", "15", "-bf", "2", "-aspect",
                           "4:3", "-c:a", "ac3", "-b:a", "384k"});
  args.insert(args.end(), channels.begin(), channels.end());
  args.insert(args.end(), {"-threads", "1", "-f", "dvd"});
  return tv3test::EnsureMedia(name, args);
}

// A folder of one second with 5.1 AC-3 sound.
inline bool MakeSurroundFolder(const std::string& path) {
  const std::string clip = OneSecondAc3Clip("vntsvob_51.mpg", 1, {"-ac", "6"});
  return !clip.empty() && AuthorTitle(path, "<audio format=\"ac3\" channels=\"6\"/>", clip);
}

// One second with two AC-3 streams and no language: stereo, then 5.1.
inline bool MakeStereoThenSurroundFolder(const std::string& path) {
  const std::string clip =
      OneSecondAc3Clip("vntsvob_20_51.mpg", 2, {"-ac:a:0", "2", "-ac:a:1", "6"});
  return !clip.empty() &&
         AuthorTitle(path, "<audio format=\"ac3\"/><audio format=\"ac3\" channels=\"6\"/>", clip);
}

// A folder of one second of 16:9 pictures.
inline bool MakeWideFolder(const std::string& path) {
  const std::string clip = tv3test::EnsureMedia(
      "vntsvob_wide.mpg", {"-threads", "1",
                           "-f",       "lavfi",
                           "-i",       "testsrc=size=720x480:rate=30000/1001:duration=1",
                           "-f",       "lavfi",
                           "-i",       "sine=frequency=440:sample_rate=48000:duration=1",
                           "-map",     "0",
                           "-map",     "1",
                           "-c:v",     "mpeg2video",
                           "-b:v",     "2M",
                           "-g",       "15",
                           "-bf",      "2",
                           "-aspect",  "16:9",
                           "-c:a",     "ac3",
                           "-b:a",     "192k",
                           "-ac",      "2",
                           "-threads", "1",
                           "-f",       "dvd"});
  if (clip.empty()) return false;
  return AuthorTitle(path, "<audio format=\"ac3\"/>", clip, "", "16:9");
}

inline std::string WideVideoTs() {
  return VideoTsOf("vntsvob_wide_set", MakeWideFolder);
}

// A PAL folder: two seconds at 25 frames per second in two cells, with AC-3 sound.
inline bool MakePalFolder(const std::string& path) {
  const std::string clip = tv3test::EnsureMedia(
      "vntsvob_pal.mpg", {"-threads", "1",
                          "-f",       "lavfi",
                          "-i",       "testsrc=size=720x576:rate=25:duration=2",
                          "-f",       "lavfi",
                          "-i",       "sine=frequency=440:sample_rate=48000:duration=2",
                          "-map",     "0",
                          "-map",     "1",
                          "-c:v",     "mpeg2video",
                          "-b:v",     "2M",
                          "-g",       "12",
                          "-bf",      "2",
                          "-aspect",  "4:3",
                          "-c:a",     "ac3",
                          "-b:a",     "192k",
                          "-ac",      "2",
                          "-threads", "1",
                          "-f",       "dvd"});
  if (clip.empty()) return false;
  return AuthorTitle(path, "<audio format=\"ac3\"/>", clip, "0,0:00:01.000", "4:3", "PAL");
}

inline std::string PalVideoTs() {
  return VideoTsOf("vntsvob_pal_set", MakePalFolder);
}

inline std::string SurroundVideoTs() {
  return VideoTsOf("vntsvob_51_set", MakeSurroundFolder);
}

inline std::string StereoThenSurroundVideoTs() {
  return VideoTsOf("vntsvob_20_51_set", MakeStereoThenSurroundFolder);
}

inline std::string BottomFirstVideoTs() {
  return VideoTsOf("vntsvob_bff_set", MakeBottomFirstFolder);
}

// Title 1: one second with AC-3 (English) and DTS (French) sound; title 2, in a title set of
// its own: one second with DTS sound only.
inline bool MakeDtsFolder(const std::string& path) {
  auto clip = [](const char* name, bool ac3) {
    std::vector<std::string> args = {"-threads", "1",
                                     "-f",       "lavfi",
                                     "-i",       "testsrc=size=720x480:rate=30000/1001:duration=1",
                                     "-f",       "lavfi",
                                     "-i",       "sine=frequency=440:sample_rate=48000:duration=1",
                                     "-map",     "0",
                                     "-map",     "1"};
    if (ac3) args.insert(args.end(), {"-map", "1", "-c:a:0", "ac3", "-b:a:0", "192k"});
    args.insert(args.end(), {"-c:v",
                             "mpeg2video",
                             "-b:v",
                             "2M",
                             "-g",
                             "15",
                             "-bf",
                             "2",
                             "-aspect",
                             "4:3",
                             ac3 ? "-c:a:1" : "-c:a",
                             "dca",
                             "-strict",
                             "-2",
                             "-ac",
                             "2",
                             "-threads",
                             "1",
                             "-f",
                             "dvd"});
    return tv3test::EnsureMedia(name, args);
  };
  const std::string both = clip("vntsvob_ac3_dts.mpg", true);
  const std::string dts = clip("vntsvob_dts.mpg", false);
  if (both.empty() || dts.empty()) return false;
  const std::string xml = "<dvdauthor dest=\"" + path +
                          "\"><vmgm/><titleset><titles><video format=\"ntsc\" aspect=\"4:3\"/>"
                          "<audio format=\"ac3\" lang=\"en\"/><audio format=\"dts\" lang=\"fr\"/>"
                          "<pgc><vob file=\"" +
                          both +
                          "\"/></pgc></titles></titleset><titleset><titles><video "
                          "format=\"ntsc\" aspect=\"4:3\"/><audio format=\"dts\" lang=\"fr\"/>"
                          "<pgc><vob file=\"" +
                          dts + "\"/></pgc></titles></titleset></dvdauthor>";
  const bool ok = dvdset::Author(path, xml);
  return ok;
}

inline std::string DtsVideoTs() {
  return VideoTsOf("vntsvob_dts_set", MakeDtsFolder);
}

// The caption pair of display frame n in the captioned folder (field 1; field 2 is padding).
inline uint8_t CaptionByte1(int n) {
  return uint8_t(0x41 + n / 16);
}
inline uint8_t CaptionByte2(int n) {
  return uint8_t(0x30 + n % 16);
}

// Two seconds of progressive NTSC pictures in closed GOPs of 15 whose GOP headers carry DVD
// caption user data, one field-1 pair per frame, with LPCM sound, in two cells.
inline bool MakeCaptionFolderOf(const std::string& path, bool open_start) {
  const std::string es = tv3test::EnsureMedia(open_start ? "vntsvob_cc_open.m2v" : "vntsvob_cc.m2v",
                                              {"-threads",
                                               "1",
                                               "-f",
                                               "lavfi",
                                               "-i",
                                               "testsrc=size=720x480:rate=30000/1001:duration=2",
                                               "-c:v",
                                               "mpeg2video",
                                               "-b:v",
                                               "2M",
                                               "-g",
                                               "15",
                                               "-bf",
                                               "2",
                                               "-flags",
                                               open_start ? "-cgop" : "+cgop",
                                               "-sc_threshold",
                                               "1000000000",
                                               "-aspect",
                                               "4:3",
                                               "-threads",
                                               "1",
                                               "-f",
                                               "mpeg2video"});
  if (es.empty()) return false;
  const std::vector<uint8_t> in = tv3test::ReadFile(es);
  // Pictures per GOP, in stream order.
  std::vector<int> gops;
  for (size_t i = 0; i + 3 < in.size(); ++i) {
    if (in[i] != 0 || in[i + 1] != 0 || in[i + 2] != 1) continue;
    if (in[i + 3] == 0xB8) gops.push_back(0);
    if (in[i + 3] == 0x00 && !gops.empty()) ++gops.back();
  }
  std::vector<uint8_t> out;
  size_t gop = 0;
  int n = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    out.push_back(in[i]);
    // After the start code and the four bytes of each GOP header: one entry per field.
    if (i >= 7 && in[i - 7] == 0 && in[i - 6] == 0 && in[i - 5] == 1 && in[i - 4] == 0xB8 &&
        gop < gops.size()) {
      const uint8_t head[] = {
          0x00, 0x00, 0x01, 0xB2, 0x43, 0x43, 0x01, 0xF8, uint8_t(2 * gops[gop])};
      out.insert(out.end(), head, head + sizeof head);
      for (int f = 0; f < gops[gop]; ++f, ++n) {
        const uint8_t pairs[] = {0xFF, CaptionByte1(n), CaptionByte2(n), 0xFE, 0x80, 0x80};
        out.insert(out.end(), pairs, pairs + sizeof pairs);
      }
      ++gop;
    }
  }
  // The title then starts at the second GOP, whose first B pictures refer to a picture that
  // is not there.
  if (open_start) {
    size_t second = 0;
    for (size_t i = 4, found = 0; i + 3 < out.size() && !second; ++i)
      if (out[i] == 0 && out[i + 1] == 0 && out[i + 2] == 1 && out[i + 3] == 0xB3 && ++found == 1)
        second = i;
    if (!second) return false;
    out.erase(out.begin(), out.begin() + long(second));
  }
  const std::string captioned = path + ".m2v";
  const std::string clip = path + ".mpg";
  if (!tv3test::WriteFile(captioned, out.data(), out.size())) return false;
  // Time stamps on every picture, as a disc has them: the multiplexer leaves the packets of
  // pictures without one unstamped, and a cell's unstamped first packets are not read.
  if (tv3test::Run({"ffmpeg",     "-y",       "-v",
                    "error",      "-threads", "1",
                    "-fflags",    "+genpts",  "-r",
                    "30000/1001", "-f",       "mpegvideo",
                    "-i",         captioned,  "-f",
                    "lavfi",      "-i",       "sine=frequency=440:sample_rate=48000:duration=2",
                    "-map",       "0",        "-map",
                    "1",          "-c:v",     "copy",
                    "-c:a",       "pcm_dvd",  "-sample_fmt",
                    "s16",        "-ac",      "2",
                    "-threads",   "1",        "-f",
                    "dvd",        clip}) != 0)
    return false;
  const bool ok = AuthorTitle(path, "<audio format=\"pcm\"/>", clip, "0,0:00:01.000");
  std::remove(captioned.c_str());
  std::remove(clip.c_str());
  return ok;
}

inline bool MakeCaptionFolder(const std::string& path) {
  return MakeCaptionFolderOf(path, false);
}

inline std::string CaptionVideoTs() {
  return VideoTsOf("vntsvob_cc_timed_set", MakeCaptionFolder);
}

// The same pictures from the second GOP on, in open GOPs: the title opens with B pictures
// that refer to a picture before it. Its first frame is display frame 13 of the stream.
inline bool MakeOpenCaptionFolder(const std::string& path) {
  return MakeCaptionFolderOf(path, true);
}
inline std::string OpenCaptionVideoTs() {
  return VideoTsOf("vntsvob_cc_open_set", MakeOpenCaptionFolder);
}

// The folder's VIDEO_TS/ with its trailing separator.
// One title of 2 s with AC-3 (0x80) and 24-bit LPCM (0xA0) sound.
inline bool MakeLpcm24Folder(const std::string& path) {
  const std::string clip = tv3test::EnsureMedia("vntsvob_ac3_lpcm24.mpg",
                                                {"-threads",
                                                 "1",
                                                 "-f",
                                                 "lavfi",
                                                 "-i",
                                                 "testsrc=size=720x480:rate=30000/1001:duration=2",
                                                 "-f",
                                                 "lavfi",
                                                 "-i",
                                                 "sine=frequency=440:sample_rate=48000:duration=2",
                                                 "-f",
                                                 "lavfi",
                                                 "-i",
                                                 "sine=frequency=660:sample_rate=48000:duration=2",
                                                 "-map",
                                                 "0",
                                                 "-map",
                                                 "1",
                                                 "-map",
                                                 "2",
                                                 "-c:v",
                                                 "mpeg2video",
                                                 "-b:v",
                                                 "2M",
                                                 "-g",
                                                 "15",
                                                 "-bf",
                                                 "2",
                                                 "-aspect",
                                                 "4:3",
                                                 "-c:a:0",
                                                 "ac3",
                                                 "-b:a:0",
                                                 "192k",
                                                 "-ac:a:0",
                                                 "2",
                                                 "-c:a:1",
                                                 "pcm_dvd",
                                                 "-sample_fmt:a:1",
                                                 "s32",
                                                 "-ac:a:1",
                                                 "2",
                                                 "-threads",
                                                 "1",
                                                 "-f",
                                                 "dvd"});
  return !clip.empty() && AuthorTitle(path, "<audio format=\"ac3\"/><audio format=\"pcm\"/>", clip);
}

inline std::string Lpcm24VideoTs() {
  return VideoTsOf("vntsvob_ac3_lpcm24_set", MakeLpcm24Folder);
}

inline std::string VideoTs() {
  return VideoTsOf("vntsvob_set", MakeFolder);
}

// A copy of the folder under `name` for tests that damage it.
inline std::string CopyOf(const std::string& name) {
  const std::string from = VideoTs();
  if (from.empty()) return from;
  const std::filesystem::path to = std::filesystem::path(tv3test::MediaDir()) / name;
  std::filesystem::remove_all(to);
  std::filesystem::create_directories(to);
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
  return to.string() + "/";
}

}  // namespace vobtest
