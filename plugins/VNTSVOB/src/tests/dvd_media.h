// DVD-Video folders authored at test time with ffmpeg and dvdauthor: title 1 of three cells
// (chapters at 0, 1 and 2 s) with AC-3 and LPCM sound, title 2 of one cell.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "dvd_set.h"
#include "tv3test/support.h"

namespace vobtest {

inline constexpr int64_t kFrame = 900900;  // NTSC frame, 27 MHz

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
  const std::string xml_path = path + ".xml";
  if (!tv3test::WriteFile(xml_path, xml.data(), xml.size())) return false;
  setenv("VIDEO_FORMAT", "NTSC", 1);
  const bool ok = tv3test::Run({"dvdauthor", "-x", xml_path}) == 0;
  std::remove(xml_path.c_str());
  return ok;
}

// 2 s of NTSC MPEG-2 with MPEG-1 Layer II sound.
inline std::string Mp2Clip() {
  return tv3test::EnsureMedia("vntsvob_mp2.mpg",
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
                               "-ac",      "2",
                               "-threads", "1",
                               "-f",       "dvd"});
}

// A folder whose one title of two cells has MPEG sound.
inline bool MakeMp2Folder(const std::string& path) {
  const std::string clip = Mp2Clip();
  if (clip.empty()) return false;
  const std::string xml = "<dvdauthor dest=\"" + path +
                          "\"><vmgm/><titleset><titles><video format=\"ntsc\" aspect=\"4:3\"/>"
                          "<audio format=\"mp2\"/><pgc><vob file=\"" +
                          clip +
                          "\" chapters=\"0,0:00:01.000\"/></pgc></titles></titleset></dvdauthor>";
  const std::string xml_path = path + ".xml";
  if (!tv3test::WriteFile(xml_path, xml.data(), xml.size())) return false;
  setenv("VIDEO_FORMAT", "NTSC", 1);
  const bool ok = tv3test::Run({"dvdauthor", "-x", xml_path}) == 0;
  std::remove(xml_path.c_str());
  return ok;
}

inline std::string Mp2VideoTs() {
  const std::string set = tv3test::EnsureFile("vntsvob_mp2_set", MakeMp2Folder);
  return set.empty() ? set : set + "/VIDEO_TS/";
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
  const std::string xml = "<dvdauthor dest=\"" + path +
                          "\"><vmgm/><titleset><titles><video format=\"ntsc\" aspect=\"4:3\"/>"
                          "<audio format=\"pcm\"/><pgc><vob file=\"" +
                          clip + "\"/></pgc></titles></titleset></dvdauthor>";
  const std::string xml_path = path + ".xml";
  if (!tv3test::WriteFile(xml_path, xml.data(), xml.size())) return false;
  setenv("VIDEO_FORMAT", "NTSC", 1);
  const bool ok = tv3test::Run({"dvdauthor", "-x", xml_path}) == 0;
  std::remove(xml_path.c_str());
  return ok;
}

// A folder of one second with 5.1 AC-3 sound.
inline bool MakeSurroundFolder(const std::string& path) {
  const std::string clip = tv3test::EnsureMedia(
      "vntsvob_51.mpg", {"-threads", "1",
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
                         "-aspect",  "4:3",
                         "-c:a",     "ac3",
                         "-b:a",     "384k",
                         "-ac",      "6",
                         "-threads", "1",
                         "-f",       "dvd"});
  if (clip.empty()) return false;
  const std::string xml = "<dvdauthor dest=\"" + path +
                          "\"><vmgm/><titleset><titles><video format=\"ntsc\" aspect=\"4:3\"/>"
                          "<audio format=\"ac3\" channels=\"6\"/><pgc><vob file=\"" +
                          clip + "\"/></pgc></titles></titleset></dvdauthor>";
  const std::string xml_path = path + ".xml";
  if (!tv3test::WriteFile(xml_path, xml.data(), xml.size())) return false;
  setenv("VIDEO_FORMAT", "NTSC", 1);
  const bool ok = tv3test::Run({"dvdauthor", "-x", xml_path}) == 0;
  std::remove(xml_path.c_str());
  return ok;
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
  const std::string xml = "<dvdauthor dest=\"" + path +
                          "\"><vmgm/><titleset><titles><video format=\"ntsc\" aspect=\"16:9\"/>"
                          "<audio format=\"ac3\"/><pgc><vob file=\"" +
                          clip + "\"/></pgc></titles></titleset></dvdauthor>";
  const std::string xml_path = path + ".xml";
  if (!tv3test::WriteFile(xml_path, xml.data(), xml.size())) return false;
  setenv("VIDEO_FORMAT", "NTSC", 1);
  const bool ok = tv3test::Run({"dvdauthor", "-x", xml_path}) == 0;
  std::remove(xml_path.c_str());
  return ok;
}

inline std::string WideVideoTs() {
  const std::string set = tv3test::EnsureFile("vntsvob_wide_set", MakeWideFolder);
  return set.empty() ? set : set + "/VIDEO_TS/";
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
  const std::string xml = "<dvdauthor dest=\"" + path +
                          "\"><vmgm/><titleset><titles><video format=\"pal\" aspect=\"4:3\"/>"
                          "<audio format=\"ac3\"/><pgc><vob file=\"" +
                          clip +
                          "\" chapters=\"0,0:00:01.000\"/></pgc></titles></titleset></dvdauthor>";
  const std::string xml_path = path + ".xml";
  if (!tv3test::WriteFile(xml_path, xml.data(), xml.size())) return false;
  setenv("VIDEO_FORMAT", "PAL", 1);
  const bool ok = tv3test::Run({"dvdauthor", "-x", xml_path}) == 0;
  std::remove(xml_path.c_str());
  return ok;
}

inline std::string PalVideoTs() {
  const std::string set = tv3test::EnsureFile("vntsvob_pal_set", MakePalFolder);
  return set.empty() ? set : set + "/VIDEO_TS/";
}

inline std::string SurroundVideoTs() {
  const std::string set = tv3test::EnsureFile("vntsvob_51_set", MakeSurroundFolder);
  return set.empty() ? set : set + "/VIDEO_TS/";
}

inline std::string BottomFirstVideoTs() {
  const std::string set = tv3test::EnsureFile("vntsvob_bff_set", MakeBottomFirstFolder);
  return set.empty() ? set : set + "/VIDEO_TS/";
}

// The folder's VIDEO_TS/ with its trailing separator.
inline std::string VideoTs() {
  const std::string set = tv3test::EnsureFile("vntsvob_set", MakeFolder);
  return set.empty() ? set : set + "/VIDEO_TS/";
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
