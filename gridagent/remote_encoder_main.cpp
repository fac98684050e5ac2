// tvremoteenc: the remote encoder an agent starts. It connects back to the controller's
// processor pool, proves the shared secret, names itself and then encodes one segment after
// another with the graph an in-process slot builds:
//   units -> [MPEG decoder, lead-in frames dropped] -> [filters] -> MPEG-2 encoder -> parser
//   -> end-code remover
// so its output is byte for byte that of the in-process grid.
// Options (as the agent passes them):
//   --controller ADDRESS  the controller's address      --port N  its processor-pool port
//   --name NAME           the name the encoder joins as --secret-file PATH  shared secret
//   --codec-folder DIR    where the codec modules are (default: this program's folder)
// A failed segment ends the program (the reason on standard error); the controller sees the
// connection close and runs the segment elsewhere.
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "avlog/avlog.h"
#include "qvgridenc/graph_builder.h"
#include "qvgridenc/grid_settings.h"
#include "qvgridenc/net_error.h"
#include "qvgridenc/outproc.h"
#include "qvgridenc/remote.h"
#include "qvgridenc/remote_listener.h"
#include "qvmpeg/mpeg_video.h"
#include "qvmpeg/mpeg_video_decoder.h"
#include "qvmpeg/mpeg_video_encoder.h"
#include "qvnet2/framing.h"

namespace {

using namespace qvgridenc::detail;

// One received frame: its lines back to back.
class Frame : public qvvideo::VideoUnit {
 public:
  Frame(std::vector<uint8_t> bytes, int32_t width, int32_t height, qvvideo::VideoInfoPtr info)
      : bytes_(std::move(bytes)), height_(height), stride_(width * 2), info_(std::move(info)) {}
  int32_t GetLineCount() const override { return height_; }
  int32_t GetLineOffset() const override { return 0; }
  uint8_t* GetData() const override { return const_cast<uint8_t*>(bytes_.data()); }
  int32_t GetStride() const override { return stride_; }
  qvvideo::Region GetRegion() const override { return {}; }
  void GetInfo(qvvideo::VideoInfoPtr& info) const override { info = info_; }

 private:
  std::vector<uint8_t> bytes_;
  int32_t height_, stride_;
  qvvideo::VideoInfoPtr info_;
};

class Bytes : public qvstream::ContinuousBufferUnit {
 public:
  explicit Bytes(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(bytes_.data()); }
  uint32_t GetSize() const override { return uint32_t(bytes_.size()); }

 private:
  std::vector<uint8_t> bytes_;
};

std::deque<std::vector<uint8_t>> Encode(RemoteSegment& s, const std::string& codec) {
  const qvmpeg::MpegVideoEncoderParamPtr param = MakeOutprocMpegParam(s.param);
  const qvvideo::VideoInfoPtr info = MakeOutprocSourceVideoInfo(s.info);
  const int32_t skip = SkipFramesFromExtraData(s.extra);
  std::deque<qvstream::MediaUnitPtr> units;
  const bool pictures = s.source_type == kRemoteUncompressed;
  if (pictures) {
    for (auto& b : s.buffers)
      units.push_back(new Frame(std::move(b), s.info.width, s.info.height, info));
  } else {
    for (auto& b : s.buffers) units.push_back(new Bytes(std::move(b)));
  }
  s.buffers.clear();
  return EncodeWorkerSegment(std::move(units), pictures, info, skip, s.extra,
                             {s.info.width, s.info.height}, param, codec);
}

int Usage(const std::string& why) {
  std::fprintf(stderr, "tvremoteenc: %s\n", why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The coders' libraries log through the one owner; a worker has no log of its own.
  avlog::Take();
  std::string controller, name, secret_file, folder = OwnProgramFolder();
  uint16_t port = kProcessorPoolPort;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return Usage("option " + a + " needs a value");
    const std::string v = argv[++i];
    if (a == "--controller") {
      controller = v;
    } else if (a == "--port") {
      char* end = nullptr;
      const long p = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end || p <= 0 || p > 65535) return Usage("invalid port");
      port = uint16_t(p);
    } else if (a == "--name") {
      name = v;
    } else if (a == "--secret-file") {
      secret_file = v;
    } else if (a == "--codec-folder") {
      folder = v;
    } else {
      return Usage("unknown option " + a);
    }
  }
  std::string secret, problem;
  if (!secret_file.empty()) secret = ReadSecretFile(secret_file, &problem);
  if (secret.empty())
    return Usage(problem.empty() ? "no shared secret is set (--secret-file)" : problem);
  if (controller.empty() || name.empty()) return Usage("--controller and --name are needed");
  signal(SIGPIPE, SIG_IGN);
  const std::string codec = folder + "/xqempeg3.dll";
  try {
    auto init = qvnet2::Initializer::TryCreateInstance();
    qvnet2::ErrorChecker l;
    qvnet2::ConnectionPtr c =
        ConnectToProcessorPool(controller, port, 0, secret, name, kRemoteWriteTimeoutMs, l);
    if (!c) {
      std::fprintf(stderr, "tvremoteenc: cannot join the processor pool: %s\n",
                   l.GetMessage().c_str());
      return 1;
    }
    for (;;) {
      RemoteSegment segment;
      qvnet2::ErrorChecker r;
      if (!ReadRemoteSegment(*c, segment, r)) {
        // The controller closing between segments is the normal end.
        if (r.GetLastErrorCode() == qvnet2::kErrorInterrupted) return 0;
        std::fprintf(stderr, "tvremoteenc: %s\n", r.GetMessage().c_str());
        return 1;
      }
      std::deque<std::vector<uint8_t>> results = Encode(segment, codec);
      QVNetErrorSink w(true);
      qvnet2::SerializeString(*c, "return_result", kRemoteWriteTimeoutMs, w);
      for (const auto& unit : results) {
        qvnet2::SerializeLength(*c, uint32_t(unit.size()), kRemoteWriteTimeoutMs, w);
        qvnet2::SerializeBuffer(*c, unit.data(), uint32_t(unit.size()), kRemoteWriteTimeoutMs, w);
      }
      qvnet2::SerializeLength(*c, 0, kRemoteWriteTimeoutMs, w);
      w.Check("[tvremoteenc] sending the results");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tvremoteenc: the segment failed: %s\n", e.what());
    return 1;
  }
}
