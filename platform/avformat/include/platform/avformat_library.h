// libavformat's entry points, resolved at first use rather than at load time. Callers include
// the library's own headers for its types and call through `Avformat()`.
#pragma once

#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

namespace platform {

struct AvformatLibrary {
  decltype(&::avformat_open_input) open_input;
  decltype(&::avformat_find_stream_info) find_stream_info;
  decltype(&::avformat_close_input) close_input;
  decltype(&::av_read_frame) read_frame;
  decltype(&::avformat_alloc_output_context2) alloc_output_context2;
  decltype(&::avformat_new_stream) new_stream;
  decltype(&::avformat_write_header) write_header;
  decltype(&::av_write_frame) write_frame;
  decltype(&::av_write_trailer) write_trailer;
  decltype(&::avformat_free_context) free_context;
  decltype(&::avio_alloc_context) io_alloc_context;
  decltype(&::avio_context_free) io_context_free;
  decltype(&::avio_flush) io_flush;
  decltype(&::av_codec_get_id) codec_get_id;
  decltype(&::av_codec_get_tag) codec_get_tag;
  decltype(&::avformat_get_mov_video_tags) get_mov_video_tags;
  decltype(&::avformat_get_mov_audio_tags) get_mov_audio_tags;
};

// The library, loaded once per process; null when it cannot be loaded or lacks an entry
// point, and then `AvformatError()` says why.
const AvformatLibrary* Avformat();
std::string AvformatError();
// Whether the library is there with its entry points, read from its file without loading it
// (it maps some forty libraries of its own); by loading it where the file is not found.
bool AvformatInstalled();

// The codec a QuickTime four-character code (an OSType, first character highest) names in
// libavformat's tables; AV_CODEC_ID_NONE for a code they lack, or without the library.
AVCodecID MovVideoCodecId(uint32_t code);
AVCodecID MovAudioCodecId(uint32_t code);

}  // namespace platform
