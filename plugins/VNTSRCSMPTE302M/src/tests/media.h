// Real streams for the import's tests, made by ffmpeg once per build, and the transport
// chains that cut one PID's PES packets out of them.
#pragma once

#include <string>
#include <vector>

#include "ffmpeg_args.h"
#include "qvaes3/smpte302m.h"
#include "qvmpeg/ts_packet_splitter.h"
#include "qvmpeg/ts_parser.h"
#include "qvmpeg/ts_to_pes.h"
#include "qvstream/file_reader.h"
#include "qvstream/graph_manager.h"
#include "tv3test/support.h"
#include "vntsrc302/import_settings.h"

namespace importtest {

// 8 channels of 24-bit SMPTE 302M, 1920 samples per packet (25 frames per second), over
// `seconds`; extra_af is appended to the audio filter chain.
inline std::string Smpte302mTs(const std::string& name, int channels, int bits, int seconds,
                               const std::string& extra_af = "") {
  std::string expr;
  for (int ch = 0; ch < channels; ++ch) {
    if (ch) expr += "|";
    expr += "0.8*sin(" + std::to_string(200 + 110 * ch) + "*2*PI*t)";
  }
  std::vector<std::string> args = {"-f", "lavfi", "-i",
                                   "aevalsrc=" + expr + ":s=48000:d=" + std::to_string(seconds)};
  const std::vector<std::string> coding = Smpte302mCoding(bits, extra_af);
  args.insert(args.end(), coding.begin(), coding.end());
  args.insert(args.end(), {"-f", "mpegts"});
  return tv3test::EnsureMedia(name, args);
}

// ffmpeg's own decode of a stream's first audio as raw little-endian samples.
inline std::vector<uint8_t> FfmpegPcm(const std::string& file, int bits, const std::string& map) {
  tv3test::TempDir tmp;
  const std::string out = tmp.File("ref.raw");
  const char* fmt = bits == 16 ? "s16le" : "s32le";
  if (tv3test::Run({"ffmpeg", "-v", "error", "-i", file, "-map", map, "-c:a",
                    bits == 16 ? "pcm_s16le" : "pcm_s32le", "-f", fmt, out}) != 0)
    return {};
  return tv3test::ReadFile(out);
}

// The video frames ffmpeg decodes from the file; -1 when ffprobe fails.
inline int ProbeFrames(const std::string& file) {
  std::string out;
  tv3test::Run({"ffprobe", "-v", "error", "-select_streams", "v", "-count_frames", "-show_entries",
                "stream=nb_read_frames", "-of", "csv=p=0", file},
               &out);
  return out.empty() ? -1 : std::stoi(out);
}

// File reader, transport parser and splitter in one graph; Pes(pid) adds a PES branch.
struct TsGraph {
  explicit TsGraph(const std::string& file) {
    graph = qvstream::GraphManager::CreateInstance();
    auto reader = qvstream::FileReader::CreateInstance();
    reader->SetFilename(file);
    graph->Register(reader);
    parser = qvmpeg::MpegTSParser::CreateInstance();
    parser->Connect(reader);
    graph->Register(parser);
    splitter = qvmpeg::MpegTSPacketSplitter::CreateInstance();
    splitter->Connect(parser);
    graph->Register(splitter);
  }
  ~TsGraph() {
    graph->Inactivate();
    graph->Clear();
  }
  qvmpeg::MpegTStoPESPtr Pes(uint16_t pid) {
    auto branch = qvmpeg::MpegTSPacketSplitterBranch::CreateInstance(pid);
    branch->Connect(splitter);
    graph->Register(branch);
    auto pes = qvmpeg::MpegTStoPES::CreateInstance();
    pes->Connect(branch);
    graph->Register(pes);
    return pes;
  }
  qvaes3::Smpte302mParserPtr Smpte302m(uint16_t pid) {
    auto p = qvaes3::Smpte302mParser::CreateInstance();
    p->Connect(Pes(pid));
    graph->Register(p);
    return p;
  }
  qvstream::GraphManagerPtr graph;
  qvmpeg::MpegTSParserPtr parser;
  qvmpeg::MpegTSPacketSplitterPtr splitter;
};

struct Settings : vntsrc302::ImportSettings {
  int32_t mode = 0, offset = 0, rate = 0, ac3 = vntsrc302::kNoAc3Decoder;
  std::vector<qvdolby::DShowFilterPtr> list;
  int32_t GetTimingMode() const override { return mode; }
  int32_t GetTimingOffset() const override { return offset; }
  int32_t GetAudioSampleRate() const override { return rate; }
  int32_t GetAc3DecoderIndex() const override { return ac3; }
  const std::vector<qvdolby::DShowFilterPtr>& GetAc3DecoderList() const override { return list; }
  std::string GetMpegCodecPath() const override { return Codec("xqempeg3.so"); }
  std::string GetAc3CodecPath() const override { return Codec("qvac3d.so"); }
  std::string GetAacCodecPath() const override { return Codec("McAacADec.so"); }
  static std::string Codec(const char* name) {
    return std::string(VNTSRC302_CODEC_DIR) + "/" + name;
  }
};

}  // namespace importtest
