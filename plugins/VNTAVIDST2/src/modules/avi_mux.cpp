// The AVI multiplexer over libavformat and the file writer.
#include "avidst/avi_mux.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "avidst/audio_codecs.h"
#include "avidst/video_codecs.h"
#include "platform/avformat_library.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace avidst {

using namespace dshow;

namespace {

// Past OpenFileLocked's check, every context here came from the loaded library.
const platform::AvformatLibrary& Avf() {
  return *platform::Avformat();
}

// Size of libavformat's write buffer and also of the output pin's samples.
constexpr int kIoBuffer = 64 * 1024;
// An input this far ahead of an input that has nothing queued waits for it.
constexpr size_t kAheadBytes = size_t(64) << 20;

// Sorts errno values into the results the target reports: an exceeded quota or file size limit
// counts as a full disk, a read-only file system as denied access, and anything unlisted as a
// write fault.
HRESULT ErrnoResult(int e) {
  switch (e) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return HRESULT_DISK_FULL;
    case ENOENT:
    case ENOTDIR:
      return HRESULT_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return static_cast<HRESULT>(0x80070005u);
  }
  return HRESULT_WRITE_FAULT;
}

// The gate for both inputs. It guarantees a readable header, positive dimensions and rates and a
// known codec, so OpenFileLocked and WriteLocked use the headers and divide by these values
// without testing again.
bool KnownType(const MediaType& mt) {
  if (mt.majortype == MEDIATYPE_Video) {
    const VIDEOINFOHEADER* v = VideoHeaderOf(mt);
    return v && v->bmiHeader.biWidth > 0 && v->bmiHeader.biHeight > 0 && v->AvgTimePerFrame > 0 &&
           VideoCodecIdOf(mt.subtype) != AV_CODEC_ID_NONE;
  }
  if (mt.majortype == MEDIATYPE_Audio) {
    const WAVEFORMATEX* w = WaveFormatOf(mt);
    return w && w->nChannels > 0 && w->nSamplesPerSec > 0 &&
           AudioCodecIdOf(w->wFormatTag, w->wBitsPerSample) != AV_CODEC_ID_NONE;
  }
  return false;
}

}  // namespace

MuxInPin::MuxInPin(AviMux* mux, std::recursive_mutex* lock, int index)
    : BaseInputPin(mux, lock, index == 0 ? u"input 01" : u"input 02"), mux_(mux), index_(index) {}

HRESULT MuxInPin::CheckMediaType(const MediaType* mt) {
  return mt && KnownType(*mt) ? S_OK : S_FALSE;
}

// Goes to the mux without taking the filter's lock; Take guards its state with m_ and may block
// there until the other input catches up.
HRESULT MuxInPin::Receive(MediaSample* sample) {
  return mux_->Take(index_, sample);
}

HRESULT MuxInPin::EndOfStream() {
  return mux_->End(index_);
}

MuxOutPin::MuxOutPin(AviMux* mux, std::recursive_mutex* lock)
    : BaseOutputPin(mux, lock, u"AVI out") {}

HRESULT MuxOutPin::CheckMediaType(const MediaType* mt) {
  return mt && mt->MatchesPair(MEDIATYPE_Stream, MEDIASUBTYPE_Avi) ? S_OK : S_FALSE;
}

HRESULT MuxOutPin::GetMediaType(int position, MediaType* mt) {
  if (position != 0) return VFW_S_NO_MORE_ITEMS;
  if (!mt) return E_POINTER;
  *mt = MediaType();
  mt->majortype = MEDIATYPE_Stream;
  mt->subtype = MEDIASUBTYPE_Avi;
  mt->formattype = FORMAT_None;
  return S_OK;
}

HRESULT MuxOutPin::DecideBufferSize(MemAllocator* a, ALLOCATOR_PROPERTIES* request) {
  if (!a || !request) return E_POINTER;
  request->cBuffers = 4;
  request->cbBuffer = kIoBuffer;
  request->cbAlign = 1;
  request->cbPrefix = 0;
  ALLOCATOR_PROPERTIES actual;
  return a->SetProperties(*request, &actual);
}

AviMux::AviMux() {
  in_[0] = new MuxInPin(this, &lock_, 0);
  in_[1] = new MuxInPin(this, &lock_, 1);
  out_ = new MuxOutPin(this, &lock_);
}

// The I/O context is ours and is not released with the format context. Its buffer is freed through
// io_->buffer, since libavformat may have replaced the one first allocated.
AviMux::~AviMux() {
  std::lock_guard lock(m_);
  if (fmt_) {
    // Never written to the end: free what libavformat holds without a trailer.
    Avf().free_context(fmt_);
    fmt_ = nullptr;
  }
  if (io_) {
    av_freep(&io_->buffer);
    Avf().io_context_free(&io_);
  }
}

BasePin* AviMux::GetPin(int n) {
  if (n == 0 || n == 1) return in_[n].get();
  return n == 2 ? out_.get() : nullptr;
}

HRESULT AviMux::Run() {
  // A second Run must not reset the queues and counters of a run in progress.
  if (state_ == FilterState::Running) return S_OK;
  HRESULT hr = BaseFilter::Run();
  if (FAILED(hr)) return hr;
  std::lock_guard lock(m_);
  for (int i = 0; i < 2; ++i) {
    Input& in = inputs_[i];
    in = Input();
    // Media types are read once per run; an input without a connection is passed over by the merge
    // and gets no stream.
    in.connected = in_[i]->ConnectionMediaType(&in.mt) == S_OK;
    in.video = in.connected && in.mt.majortype == MEDIATYPE_Video;
  }
  running_ = true;
  closing_ = finished_ = told_ = false;
  error_ = S_OK;
  // Counts opened files: 0 before the first, 1 while the first is written. WriteLocked compares it
  // with zero-based part numbers, so it also names the next part.
  file_number_ = 0;
  written_ = 0;
  file_start_ = 0;
  return S_OK;
}

// Closes the file with its trailer but does not write what is still queued; a run whose queued
// packets should be kept goes through Finish first.
HRESULT AviMux::Stop() {
  {
    std::lock_guard lock(m_);
    if (running_ && !finished_) {
      // A run cut short still leaves a file that players read, with its index.
      CloseFileLocked();
      finished_ = true;
    }
    running_ = false;
    // What was never written goes: lent pictures back to their producer.
    for (Input& in : inputs_) in.queue.clear(), in.bytes = 0;
    // Wakes a source blocked in Take; the predicate there sees running_ false and lets it return.
    cv_.notify_all();
  }
  return BaseFilter::Stop();
}

// From here Take refuses new samples and lets blocked sources go. The queues stay as they are for
// Finish to write.
void AviMux::BeginClose() {
  std::lock_guard lock(m_);
  closing_ = true;
  cv_.notify_all();
}

// Ends the run without waiting for the inputs: writes what is queued, closes the file and sends
// the end of stream on. Does nothing if End has already closed the file, so the end is not
// delivered twice.
HRESULT AviMux::Finish() {
  HRESULT hr = S_OK;
  {
    std::lock_guard lock(m_);
    if (!running_ || finished_) return S_OK;
    // With true, an input that has an empty queue no longer holds the other one back.
    if (SUCCEEDED(error_)) PumpLocked(true);
    hr = CloseFileLocked();
    finished_ = true;
    cv_.notify_all();
  }
  // Called outside the block because FailRun takes m_ itself.
  FailRun(hr);
  out_->DeliverEndOfStream();
  return hr;
}

// Raises the abort event at most once per run, and not at all when Take has already returned the
// failure to a source, which sets told_.
void AviMux::FailRun(HRESULT hr) {
  bool tell = false;
  {
    std::lock_guard lock(m_);
    tell = FAILED(hr) && !told_;
    told_ = told_ || tell;
  }
  // Ahead of the writer's completion, so the run fails though its inputs ended.
  if (tell && sink_) sink_->NotifyEvent(EC_ERRORABORT, hr, 0);
}

int64_t AviMux::Written() const {
  std::lock_guard lock(m_);
  return written_;
}

HRESULT AviMux::Take(int index, MediaSample* sample) {
  if (!sample) return E_POINTER;
  std::unique_lock lock(m_);
  if (!running_ || closing_ || finished_) return VFW_E_WRONG_STATE;
  // A failure handed back here is the source's to report.
  if (FAILED(error_)) return told_ = true, error_;
  Input& in = inputs_[index];
  Packet p;
  const int32_t n = sample->GetActualDataLength();
  // Memory is taken over in place only when the sample is full; a shorter one goes through the
  // copying path below, which honours its actual length.
  if (sample->IsLent() && n == sample->GetSize()) {
    // The picture stays where its producer made it until it is written.
    p.lent = sample->TakeLent();
  } else {
    uint8_t* data = nullptr;
    sample->GetPointer(&data);
    // Reuses the storage of a packet already written, so that steady running needs few
    // allocations.
    if (!in.spare.empty()) {
      p.data = std::move(in.spare.back());
      in.spare.pop_back();
    }
    // A picture fills its sample: the packet takes the sample's buffer and leaves it a
    // written packet's, instead of copying the picture.
    const bool full = data && n > 0 && n == sample->GetSize();
    if (!(full && sample->ExchangeBuffer(&p.data))) {
      if (data && n > 0)
        p.data.assign(data, data + n);
      else
        p.data.clear();
    }
  }
  int64_t stop = 0;
  // A sample without a time is queued at 0.
  if (!sample->GetTime(&p.time, &stop)) p.time = 0;
  p.key = sample->IsSyncPoint();
  in.bytes += p.Size();
  in.queue.push_back(std::move(p));
  // The deepest this queue has been; PumpLocked uses it to limit how many spare buffers are kept.
  in.most_queued = std::max(in.most_queued, in.queue.size());
  HRESULT hr = PumpLocked(false);
  if (FAILED(hr)) {
    if (SUCCEEDED(error_)) error_ = hr;
    return told_ = true, hr;
  }
  Input& other = inputs_[1 - index];
  // Holds back an input that runs ahead. With 70 MiB of pictures queued and no sound, the video
  // source waits here until sound arrives or ends, the run closes or something fails. If the other
  // queue has packets there is no need to wait, since the merge can go on.
  cv_.wait(lock, [&] {
    return !running_ || closing_ || finished_ || FAILED(error_) || in.bytes <= kAheadBytes ||
           !other.connected || other.ended || !other.queue.empty();
  });
  if (FAILED(error_)) told_ = true;
  return FAILED(error_) ? error_ : S_OK;
}

HRESULT AviMux::End(int index) {
  bool done = false;
  HRESULT hr = S_OK;
  {
    std::lock_guard lock(m_);
    if (!running_ || finished_) return S_OK;
    // Set before pumping, so the merge stops waiting for this input and can write what the other
    // has queued.
    inputs_[index].ended = true;
    cv_.notify_all();
    bool all = true;
    for (const Input& in : inputs_)
      if (in.connected && !in.ended) all = false;
    // Once every input has ended, the file is closed whatever failed before: a failure that
    // came with an input's end reached no source to report it.
    if (FAILED(error_) && !all) return error_;
    hr = FAILED(error_) ? error_ : PumpLocked(all);
    if (FAILED(hr) && SUCCEEDED(error_)) error_ = hr;
    if (all) {
      HRESULT c = CloseFileLocked();
      // The first failure is the one reported; an error from closing counts only if nothing failed
      // before.
      if (SUCCEEDED(hr)) hr = c;
      finished_ = done = true;
    }
  }
  if (done) {
    FailRun(hr);
    out_->DeliverEndOfStream();
  }
  return hr;
}

// Merges the two queues by time. It writes the earliest front packet and stops as soon as a
// connected input that may still deliver has nothing queued, because that input's next packet
// could be earlier.
HRESULT AviMux::PumpLocked(bool all) {
  for (;;) {
    int pick = -1;
    for (int i = 0; i < 2; ++i) {
      const Input& in = inputs_[i];
      if (!in.connected) continue;
      if (in.queue.empty()) {
        // Without its next packet the order is not known yet.
        if (!in.ended && !all) return S_OK;
        continue;
      }
      const auto at = [](const Input& x) { return x.queue.front().time + x.queue.front().defer; };
      // On equal times the picture goes first: video and sound both at 400000 are written in that
      // order.
      if (pick < 0 || at(in) < at(inputs_[pick]) || (at(in) == at(inputs_[pick]) && in.video))
        pick = i;
    }
    if (pick < 0) return S_OK;
    Input& in = inputs_[pick];
    // Taken off the queue before writing, because WriteLocked may put the rest of a sound packet,
    // or all of it, back at the front.
    Packet p = std::move(in.queue.front());
    in.queue.pop_front();
    in.bytes -= p.Size();
    cv_.notify_all();
    HRESULT hr = WriteLocked(pick, p);
    // Keeps the storage for Take, but no more spare and queued buffers together than the queue has
    // ever needed.
    if (SUCCEEDED(hr) && in.spare.size() + in.queue.size() < in.most_queued &&
        p.data.capacity() > 0)
      in.spare.push_back(std::move(p.data));
    if (FAILED(hr)) {
      // A write error ends the run for both inputs: the queues are emptied, which also gives lent
      // pictures back, and waiting sources wake to find error_ set.
      error_ = hr;
      for (Input& x : inputs_) x.queue.clear(), x.bytes = 0;
      cv_.notify_all();
      return hr;
    }
  }
}

// Writes one packet, first splitting or deferring sound at a part boundary and opening the next
// file when the packet begins a new part. It may return S_OK with nothing written if the packet
// went back to the queue.
HRESULT AviMux::WriteLocked(int index, Packet& p) {
  Input& in = inputs_[index];
  bool has_video = false;
  for (const Input& x : inputs_) has_video = has_video || (x.connected && x.video);
  // A part begins with the first picture at or after its boundary (less half a frame), which
  // the compressor makes a key frame; without pictures, at the boundary itself.
  int64_t frame = 0;
  for (const Input& x : inputs_)
    if (x.connected && x.video)
      if (const VIDEOINFOHEADER* v = VideoHeaderOf(x.mt)) frame = v->AvgTimePerFrame;
  // Zero-based part of a time, used only when a split length is set. At 25 frames a second and 60
  // s parts, a picture at 599800000 gives (599800000 + 200000) / 600000000 = 1, so it already
  // belongs to the second part.
  auto part_of = [&](int64_t t) { return (t + frame / 2) / split_length_; };
  // Time of the first picture of part k, rounded up to a whole frame from half a frame before the
  // boundary. In the same example k = 1 gives 600199999 / 400000 = 1500 frames, which is
  // 600000000.
  auto part_start = [&](int64_t k) {
    const int64_t b = k * split_length_;
    return frame > 0 ? (b - frame / 2 + frame - 1) / frame * frame : b;
  };
  HRESULT hr = S_OK;
  if (fmt_ && split_length_ > 0 && !in.video) {
    // Sound that runs over the next part's first picture: PCM is cut there and the rest goes
    // into the next part; a coded frame goes wholly to the part where most of it plays.
    const int64_t next = part_start(file_number_);
    const WAVEFORMATEX* w = WaveFormatOf(in.mt);
    if (w && w->nAvgBytesPerSec > 0 && p.time < next && !p.data.empty()) {
      const int64_t length = int64_t(p.data.size()) * 10000000 / w->nAvgBytesPerSec;
      if (p.time + length > next) {
        if (w->wFormatTag == kTagPcm && w->nBlockAlign > 0) {
          // Rounds to the nearest sample. At 44100 Hz with 500000 units left to the boundary this
          // gives 2205 samples, which is 8820 bytes of 16-bit stereo; the rest opens the next
          // part.
          const int64_t samples =
              ((next - p.time) * int64_t(w->nSamplesPerSec) + 5000000) / 10000000;
          const size_t cut = std::min(p.data.size(), size_t(samples) * w->nBlockAlign);
          Packet rest;
          rest.data.assign(p.data.begin() + static_cast<std::ptrdiff_t>(cut), p.data.end());
          rest.time = next;
          rest.defer = frame / 2;  // after the part's first picture, whatever its rounding
          rest.key = p.key;
          p.data.resize(cut);
          // PumpLocked has already subtracted the whole packet, so the part that returns to the
          // queue must be counted again.
          in.bytes += rest.data.size();
          in.queue.push_front(std::move(rest));
          if (p.data.empty()) return S_OK;
        } else if (p.time + length / 2 >= next) {
          // For example, a coded frame of 240000 units starting 100000 before the boundary has its
          // middle past it, so it moves over whole and is restamped to the boundary.
          p.time = next;
          p.defer = frame / 2;
          in.bytes += p.data.size();
          in.queue.push_front(std::move(p));
          return S_OK;
        }
      }
    }
  }
  if (!fmt_) {
    hr = OpenFileLocked(0);
    if (FAILED(hr)) return hr;
  } else if (split_length_ > 0 && (in.video ? p.key : !has_video) &&
             part_of(p.time) >= file_number_) {
    // Reached at a key picture, or at any sound packet when there is no video, once its time lies
    // in a later part. A picture that is not a key frame stays in the present file, since the next
    // one could not be decoded from it.
    hr = CloseFileLocked();
    if (FAILED(hr)) return hr;
    // Told the number of the coming file, 2 for the second. It has to run between closing and
    // opening: the trailer belongs to the old file, and the header is written as soon as the new
    // one opens.
    if (next_file_) hr = next_file_(file_number_ + 1);
    if (FAILED(hr)) return hr;
    hr = OpenFileLocked(p.time);
    if (FAILED(hr)) return hr;
  }
  AVStream* st = fmt_->streams[in.stream];
  AVPacket* pkt = av_packet_alloc();
  if (!pkt) return E_OUTOFMEMORY;
  // The packet merely points at the bytes; without a buffer reference, freeing it leaves them to
  // p.
  pkt->data = p.data.empty() ? nullptr : p.data.data();
  pkt->size = static_cast<int>(p.data.size());
  if (p.lent.first) {
    if (p.lent.Size() > size_t(INT32_MAX)) {
      av_packet_free(&pkt);
      return E_INVALIDARG;
    }
    // Lent rows may not lie together in memory, yet libavformat wants one block. It gets this
    // buffer of the right size, whose contents do not matter: WriteBytes knows it by its address
    // and writes the rows instead.
    if (stand_in_size_ < p.lent.Size()) {
      stand_in_.reset(new uint8_t[p.lent.Size()]);
      stand_in_size_ = p.lent.Size();
    }
    pkt->data = stand_in_.get();
    pkt->size = static_cast<int>(p.lent.Size());
  }
  pkt->stream_index = in.stream;
  int64_t dts;
  if (in.video) {
    const VIDEOINFOHEADER* v = VideoHeaderOf(in.mt);
    int num = 1, den = 25;
    FrameTimeBase(v->AvgTimePerFrame, &num, &den);
    // Pictures are timed by their count in this file, not by their sample times, so the frame rate
    // stays exact. The result is rescaled because write_header may choose another stream time
    // base.
    dts = av_rescale_q(in.count, AVRational{num, den}, st->time_base);
  } else {
    // Sound is timed from the start of this file; anything that would fall before it is put at 0.
    dts = av_rescale_q(std::max<int64_t>(0, p.time - file_start_), AVRational{1, 10000000},
                       st->time_base);
  }
  // Times must rise within a stream, so a repeated or earlier one is moved one tick past the last.
  if (dts <= in.last_dts) dts = in.last_dts + 1;
  in.last_dts = dts;
  pkt->pts = pkt->dts = dts;
  if (p.key) pkt->flags |= AV_PKT_FLAG_KEY;
  writing_lent_ = p.lent.first ? &p.lent : nullptr;
  lent_written_ = false;
  // Written without libavformat's own interleaving, as PumpLocked has already put the packets in
  // order.
  const int r = Avf().write_frame(fmt_, pkt);
  av_packet_free(&pkt);
  const bool lost = writing_lent_ && !lent_written_;
  writing_lent_ = nullptr;
  // Prefers the result WriteBytes stored, such as a full disk, to a general failure.
  if (r < 0) return FAILED(error_) ? error_ : E_FAIL;
  // Bytes of the stand-in that went anywhere but to the writer whole would not be the picture.
  if (lost) return E_UNEXPECTED;
  p.lent = dshow::LentRows();  // the producer has its memory back
  ++in.count;
  ++written_;
  return S_OK;
}

// Starts an AVI file whose times count from start: format context, I/O context, one stream per
// connected input, then the header, which already passes through WriteBytes. Called with m_ held.
HRESULT AviMux::OpenFileLocked(int64_t start) {
  if (!platform::Avformat()) return E_FAIL;
  if (Avf().alloc_output_context2(&fmt_, nullptr, "avi", nullptr) < 0 || !fmt_) return E_FAIL;
  // The frame server writes RGB bottom-up, as AVI stores it.
  av_opt_set_int(fmt_->priv_data, "flipped_raw_rgb", 1, 0);
  auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBuffer));
  io_ = buffer ? Avf().io_alloc_context(buffer, kIoBuffer, 1, this, nullptr, &AviMux::WriteBytes,
                                        &AviMux::SeekBytes)
               : nullptr;
  if (!io_) {
    av_free(buffer);
    Avf().free_context(fmt_);
    fmt_ = nullptr;
    return E_OUTOFMEMORY;
  }
  // A picture goes to the writer as it is, not copied through the buffer first; the file's
  // bytes are the same.
  io_->direct = 1;
  fmt_->pb = io_;
  pos_ = size_ = 0;
  file_start_ = start;
  // Stream index, picture count and last time belong to one file and begin again with every part;
  // the queues carry on.
  for (Input& in : inputs_) {
    in.stream = -1;
    in.count = 0;
    in.last_dts = -1;
    if (!in.connected) continue;
    AVStream* st = Avf().new_stream(fmt_, nullptr);
    if (!st) return E_OUTOFMEMORY;
    in.stream = st->index;
    AVCodecParameters* par = st->codecpar;
    if (in.video) {
      const VIDEOINFOHEADER* v = VideoHeaderOf(in.mt);
      par->codec_type = AVMEDIA_TYPE_VIDEO;
      par->codec_id = static_cast<AVCodecID>(VideoCodecIdOf(in.mt.subtype));
      par->width = v->bmiHeader.biWidth;
      par->height = v->bmiHeader.biHeight;
      par->bits_per_coded_sample = v->bmiHeader.biBitCount;
      if (in.mt.subtype == MEDIASUBTYPE_RGB24) {
        par->format = AV_PIX_FMT_BGR24;
      } else if (in.mt.subtype == MEDIASUBTYPE_RGB32) {
        par->format = AV_PIX_FMT_BGRA;
      } else {
        // Compressed and YUV video is marked by its four-character code; the RGB types above are
        // described by pixel format alone.
        par->codec_tag = FourccOf(in.mt.subtype);
        if (in.mt.subtype == MEDIASUBTYPE_YUY2) par->format = AV_PIX_FMT_YUYV422;
        if (in.mt.subtype == MEDIASUBTYPE_UYVY) par->format = AV_PIX_FMT_UYVY422;
      }
      // What follows the bitmap header is the compressor's own data, which its decoder needs.
      const size_t extra = in.mt.format.size() > sizeof(VIDEOINFOHEADER)
                               ? in.mt.format.size() - sizeof(VIDEOINFOHEADER)
                               : 0;
      if (extra > 0) {
        // Zeroed padding behind the data is required by libavcodec, whose readers may look past
        // the end.
        par->extradata = static_cast<uint8_t*>(av_mallocz(extra + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!par->extradata) return E_OUTOFMEMORY;
        std::memcpy(par->extradata, in.mt.format.data() + sizeof(VIDEOINFOHEADER), extra);
        par->extradata_size = static_cast<int>(extra);
      }
      int num = 1, den = 25;
      FrameTimeBase(v->AvgTimePerFrame, &num, &den);
      st->time_base = AVRational{num, den};
      st->avg_frame_rate = AVRational{den, num};
      if (aspect_num_ > 0 && aspect_den_ > 0) {
        st->sample_aspect_ratio = AVRational{aspect_num_, aspect_den_};
        par->sample_aspect_ratio = st->sample_aspect_ratio;
      }
    } else {
      const WAVEFORMATEX* w = WaveFormatOf(in.mt);
      par->codec_type = AVMEDIA_TYPE_AUDIO;
      par->codec_id = static_cast<AVCodecID>(AudioCodecIdOf(w->wFormatTag, w->wBitsPerSample));
      par->codec_tag = w->wFormatTag;
      par->sample_rate = static_cast<int>(w->nSamplesPerSec);
      av_channel_layout_default(&par->ch_layout, w->nChannels);
      par->block_align = w->nBlockAlign;
      par->bits_per_coded_sample = w->wBitsPerSample;
      par->bit_rate = int64_t(w->nAvgBytesPerSec) * 8;
      // These coders have frames of varying byte length, so no block size is given and the frame
      // length in samples stands in for it.
      if (par->codec_id == AV_CODEC_ID_MP3 || par->codec_id == AV_CODEC_ID_MP2) {
        par->frame_size = 1152;
        par->block_align = 0;
      }
      if (par->codec_id == AV_CODEC_ID_AC3) par->frame_size = 1536, par->block_align = 0;
      // Takes no more than the format block really holds, whatever cbSize claims.
      const size_t extra = std::min<size_t>(w->cbSize, in.mt.format.size() - sizeof(WAVEFORMATEX));
      if (extra > 0 && w->wFormatTag != kTagMp3) {
        par->extradata = static_cast<uint8_t*>(av_mallocz(extra + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!par->extradata) return E_OUTOFMEMORY;
        std::memcpy(par->extradata, in.mt.format.data() + sizeof(WAVEFORMATEX), extra);
        par->extradata_size = static_cast<int>(extra);
      }
      if (par->codec_id == AV_CODEC_ID_ADPCM_IMA_WAV || par->codec_id == AV_CODEC_ID_ADPCM_MS)
        par->frame_size = 0;
      st->time_base = AVRational{1, par->sample_rate};
    }
  }
  ++file_number_;
  if (Avf().write_header(fmt_, nullptr) < 0) {
    HRESULT hr = FAILED(error_) ? error_ : E_FAIL;
    // Undoes the opening completely; with fmt_ null, later closing calls have nothing to do.
    Avf().free_context(fmt_);
    fmt_ = nullptr;
    av_freep(&io_->buffer);
    Avf().io_context_free(&io_);
    return hr;
  }
  return S_OK;
}

// Without an open file this does nothing and succeeds, so the ways of ending a run may all call
// it. Writing the trailer also goes back, through SeekBytes, to fill in sizes left open in the
// header.
HRESULT AviMux::CloseFileLocked() {
  if (!fmt_) return S_OK;
  const int r = Avf().write_trailer(fmt_);
  // Must come before the contexts are freed, or the bytes still buffered would be lost. A failure
  // during it shows in error_, which is why a good trailer still returns error_.
  Avf().io_flush(io_);
  HRESULT hr = r < 0 ? (FAILED(error_) ? error_ : E_FAIL) : error_;
  Avf().free_context(fmt_);
  fmt_ = nullptr;
  av_freep(&io_->buffer);
  Avf().io_context_free(&io_);
  return hr;
}

// libavformat's write callback. It runs inside calls made with m_ held, so it must not take that
// lock; failures are kept in error_ for the caller because libavformat passes on just an error
// number.
int AviMux::WriteBytes(void* opaque, uint8_t* data, int size) {
  auto* self = static_cast<AviMux*>(opaque);
  if (FAILED(self->error_)) return AVERROR(EIO);
  const dshow::LentRows* lent = self->writing_lent_;
  std::vector<uint8_t> copied;
  if (lent && data == self->stand_in_.get()) {
    if (size_t(size) != lent->Size()) return AVERROR(EIO);
    self->lent_written_ = true;
  } else {
    lent = nullptr;
  }
  // Our own writer takes the bytes where they are: a picture is not copied through buffers of
  // the pin's size on its way to the file.
  if (auto* writer = dynamic_cast<WriterInPin*>(self->out_->ConnectedTo())) {
    const HRESULT hr =
        lent ? writer->WriteAt(*lent, self->pos_) : writer->WriteAt(data, size_t(size), self->pos_);
    if (FAILED(hr)) {
      self->error_ = hr;
      return AVERROR(EIO);
    }
    self->pos_ += size;
    // The size is the furthest position written, so patching the header after a seek back does not
    // shrink it.
    self->size_ = std::max(self->size_, self->pos_);
    return size;
  }
  if (lent) {
    copied.resize(lent->Size());
    lent->CopyTo(copied.data());
    data = copied.data();
  }
  int done = 0;
  // For any other downstream filter the bytes go out in samples of the pin's size: 150000 bytes
  // with 65536-byte buffers make 65536, 65536 and 18928. Their times are byte positions, not clock
  // times.
  while (done < size) {
    MediaSample* s = nullptr;
    HRESULT hr = self->out_->GetDeliveryBuffer(&s, nullptr, nullptr, 0);
    if (FAILED(hr) || !s) {
      self->error_ = FAILED(hr) ? hr : E_FAIL;
      return AVERROR(EIO);
    }
    uint8_t* p = nullptr;
    s->GetPointer(&p);
    const int n = std::min(size - done, s->GetSize());
    std::memcpy(p, data + done, size_t(n));
    s->SetActualDataLength(n);
    s->SetTime(self->pos_, self->pos_ + n);
    hr = self->out_->Deliver(s);
    s->Release();
    if (FAILED(hr)) {
      self->error_ = hr;
      return AVERROR(EIO);
    }
    self->pos_ += n;
    self->size_ = std::max(self->size_, self->pos_);
    done += n;
  }
  return size;
}

// Moves only the position for the next write; nothing is sent downstream. A size query answers
// without moving it, and the force flag is masked off first.
int64_t AviMux::SeekBytes(void* opaque, int64_t offset, int whence) {
  auto* self = static_cast<AviMux*>(opaque);
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
      return self->size_;
    case SEEK_SET:
      self->pos_ = offset;
      break;
    case SEEK_CUR:
      self->pos_ += offset;
      break;
    case SEEK_END:
      self->pos_ = self->size_ + offset;
      break;
    default:
      return AVERROR(EINVAL);
  }
  return self->pos_;
}

// ---- file writer

WriterInPin::WriterInPin(FileWriter* writer, std::recursive_mutex* lock)
    : BaseInputPin(writer, lock, u"in"), writer_(writer) {}

HRESULT WriterInPin::CheckMediaType(const MediaType* mt) {
  return mt && mt->majortype == MEDIATYPE_Stream ? S_OK : S_FALSE;
}

HRESULT WriterInPin::Receive(MediaSample* sample) {
  if (!sample) return E_POINTER;
  uint8_t* p = nullptr;
  sample->GetPointer(&p);
  int64_t start = 0, stop = 0;
  // The start time is the byte position in the file, so a sample without one cannot be placed.
  if (!sample->GetTime(&start, &stop)) return E_INVALIDARG;
  return writer_->Write(p, size_t(sample->GetActualDataLength()), start);
}

HRESULT WriterInPin::WriteAt(const uint8_t* data, size_t size, int64_t position) {
  return writer_->Write(data, size, position);
}

HRESULT WriterInPin::WriteAt(const LentRows& rows, int64_t position) {
  return writer_->Write(rows, position);
}

// Closes the file before announcing completion, so the owner can call Commit on hearing the event.
// The file keeps its partial name until then.
HRESULT WriterInPin::EndOfStream() {
  writer_->CloseFile();
  if (writer_->sink_) writer_->sink_->NotifyEvent(EC_COMPLETE, 0, 0);
  return S_OK;
}

FileWriter::FileWriter() {
  in_ = new WriterInPin(this, &lock_);
}

// Removes what was never committed, and only then gives up the lock on the output.
FileWriter::~FileWriter() {
  Discard();
  Unlock();
}

BasePin* FileWriter::GetPin(int n) {
  return n == 0 ? in_.get() : nullptr;
}

HRESULT FileWriter::SetFileName(const std::string& path) {
  if (path.empty()) return E_INVALIDARG;
  std::lock_guard lock(m_);
  path_ = path;
  return S_OK;
}

// For example /v/out.avi gives /v/.out.avi.partial. It stays in the same folder, so the rename in
// Commit does not cross file systems.
std::string FileWriter::PartialName(const std::string& path) {
  const std::filesystem::path f(path);
  return (f.parent_path() / ("." + f.filename().string() + ".partial")).string();
}

// Also closes the file before it, so it serves for the next part of a split output. A name is
// recorded only after its file has opened, which keeps files_ and partials_ in step.
HRESULT FileWriter::OpenFile(const std::string& path) {
  std::lock_guard lock(m_);
  if (fd_ >= 0) ::close(fd_);
  // Written under a hidden name until the run is whole: a failed or stopped run leaves no file
  // that looks finished and spoils no earlier one.
  const std::string partial = PartialName(path);
  fd_ = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) return ErrnoResult(errno);
  files_.push_back(path);
  partials_.push_back(partial);
  return S_OK;
}

// Renames the finished parts in order. At the first failure the remaining partial files are
// deleted, while parts already renamed stay: if the second of three fails, the first is kept and
// the other two go.
HRESULT FileWriter::Commit() {
  // Comes before the lock because CloseFile takes m_ itself.
  CloseFile();
  std::lock_guard lock(m_);
  HRESULT hr = S_OK;
  for (size_t i = 0; i < partials_.size(); ++i) {
    if (SUCCEEDED(hr) && ::rename(partials_[i].c_str(), files_[i].c_str()) == 0) continue;
    if (SUCCEEDED(hr)) hr = ErrnoResult(errno);
    ::unlink(partials_[i].c_str());
  }
  partials_.clear();
  return hr;
}

void FileWriter::Discard() {
  CloseFile();
  std::lock_guard lock(m_);
  for (const std::string& p : partials_) ::unlink(p.c_str());
  partials_.clear();
}

bool FileWriter::Lock(const std::string& path) {
  // A lock file that cannot be made leaves the folder's own error to the file's opening.
  return output_lock_.Take(path) != platform::OutputLock::kHeld;
}

void FileWriter::Unlock() {
  output_lock_.Release();
}

HRESULT FileWriter::Run() {
  if (state_ == FilterState::Running) return S_OK;
  {
    std::lock_guard lock(m_);
    // Partial files of an earlier run that was neither committed nor discarded are removed before
    // the new one starts.
    for (const std::string& p : partials_) ::unlink(p.c_str());
    files_.clear();
    partials_.clear();
  }
  // Opened before the base class starts, so a bad path keeps the filter from running at all.
  HRESULT hr = OpenFile(path_);
  if (FAILED(hr)) return hr;
  return BaseFilter::Run();
}

// Leaves the partial file in place; the owner then decides with Commit or Discard.
HRESULT FileWriter::Stop() {
  CloseFile();
  return BaseFilter::Stop();
}

std::vector<std::string> FileWriter::Files() const {
  std::lock_guard lock(m_);
  return files_;
}

HRESULT FileWriter::Write(const uint8_t* data, size_t size, int64_t position) {
  std::lock_guard lock(m_);
  if (fd_ < 0) return VFW_E_WRONG_STATE;
  while (size > 0) {
    // Writes at an explicit position, so going back to patch the header needs no file seek. A
    // short write continues with what is left, and an interrupted one is repeated.
    const ssize_t n = ::pwrite(fd_, data, size, position);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing without an error is reported as a full disk, which also keeps the
    // loop from spinning.
    if (n <= 0) return ErrnoResult(n < 0 ? errno : ENOSPC);
    data += n, size -= size_t(n), position += n;
  }
  return S_OK;
}

// The rows where they lie, each with its zeros, in as few calls as the system takes.
HRESULT FileWriter::Write(const LentRows& rows, int64_t position) {
  static const uint8_t zeros[16] = {};
  // Bytes of zeros that end a row in the file: 638 pixels of three bytes make 1914, and a stride
  // of 1916 leaves 2.
  const size_t pad = size_t(rows.stride - rows.row_bytes);
  if (pad > sizeof zeros) {  // no RGB row is padded by more than three bytes
    // Done before taking m_, because the other Write locks it.
    std::vector<uint8_t> copy(rows.Size());
    rows.CopyTo(copy.data());
    return Write(copy.data(), copy.size(), position);
  }
  std::lock_guard lock(m_);
  if (fd_ < 0) return VFW_E_WRONG_STATE;
  constexpr int kBatch = 512;  // entries a call, well within IOV_MAX
  iovec v[kBatch];
  int32_t next = 0;  // the first row not yet in a batch
  while (next < rows.rows) {
    int count = 0;
    // Leaves room for a row and its padding together: 256 padded rows fill a batch of 512 entries,
    // while unpadded rows stop at 511.
    for (; next < rows.rows && count + 2 <= kBatch; ++next) {
      // Rows are found in memory by step but lie one stride apart in the file, so the two layouts
      // may differ.
      v[count++] = {const_cast<uint8_t*>(rows.first + ptrdiff_t(next) * rows.step),
                    size_t(rows.row_bytes)};
      if (pad) v[count++] = {const_cast<uint8_t*>(zeros), pad};
    }
    iovec* at = v;
    while (count > 0) {
      const ssize_t n = ::pwritev(fd_, at, count, position);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return ErrnoResult(n < 0 ? errno : ENOSPC);
      position += n;
      // Past what went out, partway into an entry where the call stopped there.
      for (size_t left = size_t(n); left > 0;) {
        // With entries of 1914, 2 and 1914 bytes and 2000 written, the first two are finished and
        // the third goes on 84 bytes in.
        if (left >= at->iov_len) {
          left -= at->iov_len;
          ++at, --count;
        } else {
          at->iov_base = static_cast<uint8_t*>(at->iov_base) + left;
          at->iov_len -= left;
          left = 0;
        }
      }
    }
  }
  return S_OK;
}

void FileWriter::CloseFile() {
  std::lock_guard lock(m_);
  if (fd_ >= 0) ::close(fd_);
  // Marks the file as closed: later writes return VFW_E_WRONG_STATE and a second close does
  // nothing.
  fd_ = -1;
}

}  // namespace avidst
