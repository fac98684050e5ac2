// DVD-Video folders authored at test time with ffmpeg and dvdauthor: title 1 of three cells
// (chapters at 0, 1 and 2 s) with AC-3 and LPCM sound, title 2 of one cell.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tv3test/support.h"

namespace vobtest {

inline constexpr int64_t kFrame = 900900;  // NTSC frame, 27 MHz

inline std::string Clip() {
  return tv3test::EnsureMedia("vntsvob_clip.mpg",
                              {"-threads",
                               "1",
                               "-f",
                               "lavfi",
                               "-i",
                               "testsrc=size=720x480:rate=30000/1001:duration=3",
                               "-f",
                               "lavfi",
                               "-i",
                               "sine=frequency=440:sample_rate=48000:duration=3",
                               "-f",
                               "lavfi",
                               "-i",
                               "sine=frequency=660:sample_rate=48000:duration=3",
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
                               "s16",
                               "-ac:a:1",
                               "2",
                               "-threads",
                               "1",
                               "-f",
                               "dvd"});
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
