// The movie-properties dialog run headless: it shows the demuxer's details of a real movie,
// line by line, read-only, and closes on Close and on Cancel.
#include "vntiqt3/movie_properties.h"

#include <gtest/gtest.h>

#include <string>

#include "qvqt2/qt_demuxer.h"
#include "tv3test/support.h"
#include "win/controls.h"
#include "win/window.h"

namespace {

using namespace win;

// Runs the real dialog procedure inside a modal dialog that operates itself. The test turns a
// demuxer's details into the text the dialog should show, and Scripted forwards messages to the
// real procedure until its own WM_APP arrives. It then copies the text and style into the Seen
// that g_seen points at and presses the button named in closeWith. g_seen must therefore point at
// a live Seen for as long as the dialog runs.
struct Seen {
  int closeWith = 0;
  std::string text;
  DWORD style = 0;
};
Seen* g_seen = nullptr;

INT_PTR Scripted(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_INITDIALOG) {
    const INT_PTR r = vntiqt3::MoviePropertiesProc(h, msg, wp, lp);
    // Posted, not sent, so it is handled only after initialisation has returned.
    PostMessage(h, WM_APP, 0, 0);
    return r;
  }
  if (msg == WM_APP) {
    char text[4096] = {};
    GetDlgItemText(h, vntiqt3::kMoviePropertiesText, text, int(sizeof text));
    g_seen->text = text;
    g_seen->style =
        DWORD(GetWindowLongPtr(GetDlgItem(h, vntiqt3::kMoviePropertiesText), GWL_STYLE));
    vntiqt3::MoviePropertiesProc(h, WM_COMMAND, MAKEWPARAM(g_seen->closeWith, BN_CLICKED), 0);
    return 1;
  }
  return vntiqt3::MoviePropertiesProc(h, msg, wp, lp);
}

TEST(MovieProperties, ShowsTheMoviesDetailsAndClosesOnCloseOrCancel) {
  const std::string path = tv3test::EnsureMedia(
      "vntiqt3_properties.mov", {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=0.2",
                                 "-threads", "1", "-c:v", "mjpeg", "-f", "mov"});
  ASSERT_FALSE(path.empty());
  qvqt2::QtDemuxerPtr demuxer = qvqt2::QtDemuxer::CreateInstance();
  demuxer->Open(path, true);
  std::string details;
  demuxer->GetDetailsText(details);
  ASSERT_NE(details.find('\n'), std::string::npos) << "the details run over several lines";
  std::string shown;
  for (char c : details) {
    // A bare \n becomes \r\n, the line break an edit control needs; one already preceded by \r
    // stays as it is.
    if (c == '\n' && (shown.empty() || shown.back() != '\r')) shown += '\r';
    shown += c;
  }
  for (int button : {vntiqt3::kMoviePropertiesClose, IDCANCEL}) {
    SCOPED_TRACE(button);
    Seen seen;
    seen.closeWith = button;
    g_seen = &seen;
    const INT_PTR r = DialogBoxIndirectParam(nullptr, &vntiqt3::MoviePropertiesTemplate(), nullptr,
                                             Scripted, reinterpret_cast<LPARAM>(shown.c_str()));
    g_seen = nullptr;
    EXPECT_EQ(r, button);
    // The 4096-byte buffer takes at most 4095 characters and the terminating zero, so longer
    // details are compared only that far.
    EXPECT_EQ(seen.text, shown.substr(0, 4095));
    EXPECT_NE(seen.style & ES_READONLY, 0u);
    EXPECT_NE(seen.style & ES_MULTILINE, 0u);
  }
}

}  // namespace
