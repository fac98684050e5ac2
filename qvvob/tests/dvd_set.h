// A small DVD-Video set authored once per build with ffmpeg, spumux and dvdauthor: a menu
// with pre and post commands; title set 1 with AC-3 and 16-bit LPCM audio and a sub-picture
// stream, holding a title of two chapters (pre and post commands) and a title of two cells;
// title set 2 with 24-bit LPCM audio (a title set takes the audio attributes of its first VOB).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tv3test/support.h"

extern char** environ;

namespace dvdset {

inline int RunRedirected(const std::vector<std::string>& args, const std::string& in,
                         const std::string& out, const std::string& cwd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Some seconds (3 unless asked) of NTSC MPEG-2 with AC-3 at 440 Hz (stream 0x80) and 16-bit
// LPCM at 660 Hz (0xA0).
inline std::string TwoAudioClip(int seconds = 3) {
  const std::string d = ":duration=" + std::to_string(seconds);
  return tv3test::EnsureMedia(
      seconds == 3 ? "qvvob_dvd_a.mpg" : "qvvob_dvd_a_" + std::to_string(seconds) + "s.mpg",
      {"-threads",
       "1",
       "-f",
       "lavfi",
       "-i",
       "testsrc=size=720x480:rate=30000/1001" + d,
       "-f",
       "lavfi",
       "-i",
       "sine=frequency=440:sample_rate=48000" + d,
       "-f",
       "lavfi",
       "-i",
       "sine=frequency=660:sample_rate=48000" + d,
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

// 2 s of NTSC MPEG-2 with 24-bit LPCM.
inline std::string Lpcm24Clip() {
  return tv3test::EnsureMedia("qvvob_dvd_c.mpg",
                              {"-threads",    "1",
                               "-f",          "lavfi",
                               "-i",          "testsrc=size=720x480:rate=30000/1001:duration=2",
                               "-f",          "lavfi",
                               "-i",          "sine=frequency=550:sample_rate=48000:duration=2",
                               "-map",        "0",
                               "-map",        "1",
                               "-c:v",        "mpeg2video",
                               "-b:v",        "2M",
                               "-g",          "15",
                               "-bf",         "2",
                               "-aspect",     "4:3",
                               "-c:a",        "pcm_dvd",
                               "-sample_fmt", "s32",
                               "-ac",         "2",
                               "-threads",    "1",
                               "-f",          "dvd"});
}

inline bool MakeSubtitled(const std::string& path) {
  const std::string clip = TwoAudioClip();
  const std::string image = tv3test::EnsureMedia(
      "qvvob_dvd_sub.png",
      {"-f", "lavfi", "-i",
       "color=black@0.0:s=720x480,format=rgba,drawbox=x=100:y=380:w=200:h=40:color=white@1.0:"
       "t=fill",
       "-frames:v", "1"});
  if (clip.empty() || image.empty()) return false;
  const std::string xml = path + ".xml";
  const std::string text =
      "<subpictures><stream><spu start=\"00:00:00.50\" end=\"00:00:02.00\" "
      "image=\"" +
      image + "\"/></stream></subpictures>";
  if (!tv3test::WriteFile(xml, text.data(), text.size())) return false;
  const bool ok = RunRedirected({"spumux", "-s", "0", xml}, clip, path, tv3test::MediaDir()) == 0;
  std::remove(xml.c_str());
  return ok;
}

// Writes `xml` beside `path` and has dvdauthor author the set it describes, for video in
// `video_format` (NTSC or PAL).
inline bool Author(const std::string& path, const std::string& xml,
                   const char* video_format = "NTSC") {
  const std::string xml_path = path + ".xml";
  if (!tv3test::WriteFile(xml_path, xml.data(), xml.size())) return false;
  setenv("VIDEO_FORMAT", video_format, 1);
  const bool ok = tv3test::Run({"dvdauthor", "-x", xml_path}) == 0;
  std::remove(xml_path.c_str());
  return ok;
}

inline bool MakeSet(const std::string& path) {
  const std::string a = TwoAudioClip(), c = Lpcm24Clip();
  const std::string as = tv3test::EnsureFile("qvvob_dvd_as.mpg", MakeSubtitled);
  if (a.empty() || c.empty() || as.empty()) return false;
  const std::string xml =
      "<dvdauthor dest=\"" + path +
      "\">"
      "<vmgm><menus><video format=\"ntsc\"/>"
      "<pgc entry=\"title\"><pre>g1=5; g2=g1; g2+=3;</pre><vob file=\"" +
      c +
      "\"/>"
      "<post>jump title 1;</post></pgc></menus></vmgm>"
      "<titleset><titles><video format=\"ntsc\" aspect=\"4:3\"/>"
      "<audio format=\"ac3\" lang=\"en\"/><audio format=\"pcm\" lang=\"de\"/>"
      "<subpicture lang=\"en\"/>"
      "<pgc><pre>g3=7;</pre><vob file=\"" +
      as +
      "\" chapters=\"0,0:00:01.500\"/>"
      "<post>if (g3 == 7) g4=1; jump title 2;</post></pgc>"
      "<pgc><vob file=\"" +
      a + "\" chapters=\"0\"/><vob file=\"" + a +
      "\" chapters=\"0\"/>"
      "</pgc></titles></titleset>"
      "<titleset><titles><video format=\"ntsc\" aspect=\"4:3\"/><audio format=\"pcm\"/>"
      "<pgc><vob file=\"" +
      c + "\"/></pgc></titles></titleset></dvdauthor>";
  const bool ok = Author(path, xml);
  return ok;
}

// The set's folder (holding VIDEO_TS/).
inline std::string Set() {
  return tv3test::EnsureFile("qvvob_dvd_set", MakeSet);
}

}  // namespace dvdset
