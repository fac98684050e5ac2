/*
 * Stands in for the libavcodec functions that the module calls, passing each call to a library
 * opened at run time. The Entry values, the kEntryPoints names and the forwarding functions are
 * tied together by position: a forwarder asks Library() for its entry by index and casts it to the
 * type the header declares. When no function comes back, the forwarder answers with null, an error
 * code or nothing at all. AvcodecInstalled() normally answers from the file alone, while
 * AvcodecError() goes through the same shared Library() object as the forwarders.
 */
#include "platform/avcodec_library.h"

#include <cerrno>
#include <iterator>

#include "library_file.h"
#include "platform/lazy_library.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace platform {
namespace {

// The major version the headers describe: another one has another interface.
constexpr const char kSoname[] = "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR);

// The entry points defined below, in this order.
enum Entry {
  // The value is an index into kEntryPoints, so a new entry needs its name at the same position
  // there.
  kAllocContext3,
  kFreeContext,
  kFindDecoder,
  kFindEncoderByName,
  kOpen2,
  kSendPacket,
  kReceiveFrame,
  kSendFrame,
  kReceivePacket,
  kFlushBuffers,
  kDescriptorGet,
  kPacketAlloc,
  kPacketFree,
  kPacketUnref,
  kNewPacket,
  // Sizes kEntryPoints: one name too many fails to compile, but one too few leaves a null pointer
  // at the end.
  kEntryCount
};
// Order matters and the compiler can't check it: kOpen2 is 4, so the fifth name must be
// avcodec_open2. Two swapped names would have a function called through another one's type.
constexpr const char* kEntryPoints[kEntryCount] = {
    "avcodec_alloc_context3", "avcodec_free_context",
    "avcodec_find_decoder",   "avcodec_find_encoder_by_name",
    "avcodec_open2",          "avcodec_send_packet",
    "avcodec_receive_frame",  "avcodec_send_frame",
    "avcodec_receive_packet", "avcodec_flush_buffers",
    "avcodec_descriptor_get", "av_packet_alloc",
    "av_packet_free",         "av_packet_unref",
    "av_new_packet"};

// Created on first use and deliberately not deleted, so forwarders called while static objects are
// being destroyed still find it.
LazyLibrary& Library() {
  static LazyLibrary* library = new LazyLibrary(kSoname, kEntryPoints, kEntryCount);
  return *library;
}

}  // namespace

// A true answer read from the file covers only its symbols; loading can still fail, for instance
// over a library it depends on.
bool AvcodecInstalled() {
  const std::string file = detail::LibraryFile(kSoname);
  return file.empty() ? AvcodecError().empty()
                      : detail::DefinesEntryPoints(file, kEntryPoints, std::size(kEntryPoints));
}

std::string AvcodecError() {
  return Library().Error();
}

}  // namespace platform

using platform::Library;

// Hidden symbols stay out of the module's dynamic symbol table, so these definitions can't take
// the place of the real ones for other modules or for libavcodec itself.
#define TV3_AVCODEC_ENTRY __attribute__((visibility("hidden")))

extern "C" {

TV3_AVCODEC_ENTRY AVCodecContext* avcodec_alloc_context3(const AVCodec* codec) {
  // decltype only takes the function's type from the header; it makes no call.
  auto* f = Library().Function<decltype(::avcodec_alloc_context3)>(platform::kAllocContext3);
  return f ? f(codec) : nullptr;
}

TV3_AVCODEC_ENTRY void avcodec_free_context(AVCodecContext** context) {
  // Nothing was allocated without the library.
  if (auto* f = Library().Function<decltype(::avcodec_free_context)>(platform::kFreeContext))
    f(context);
}

TV3_AVCODEC_ENTRY const AVCodec* avcodec_find_decoder(enum AVCodecID id) {
  auto* f = Library().Function<decltype(::avcodec_find_decoder)>(platform::kFindDecoder);
  return f ? f(id) : nullptr;
}

TV3_AVCODEC_ENTRY const AVCodec* avcodec_find_encoder_by_name(const char* name) {
  auto* f =
      Library().Function<decltype(::avcodec_find_encoder_by_name)>(platform::kFindEncoderByName);
  return f ? f(name) : nullptr;
}

TV3_AVCODEC_ENTRY int avcodec_open2(AVCodecContext* context, const AVCodec* codec,
                                    AVDictionary** options) {
  auto* f = Library().Function<decltype(::avcodec_open2)>(platform::kOpen2);
  // AVERROR negates the errno value, so callers testing for a result below zero see a failure.
  return f ? f(context, codec, options) : AVERROR(ENOSYS);
}

TV3_AVCODEC_ENTRY int avcodec_send_packet(AVCodecContext* context, const AVPacket* packet) {
  auto* f = Library().Function<decltype(::avcodec_send_packet)>(platform::kSendPacket);
  return f ? f(context, packet) : AVERROR(ENOSYS);
}

TV3_AVCODEC_ENTRY int avcodec_receive_frame(AVCodecContext* context, AVFrame* frame) {
  auto* f = Library().Function<decltype(::avcodec_receive_frame)>(platform::kReceiveFrame);
  // Differs from AVERROR(EAGAIN) and AVERROR_EOF, so a decoding loop sees neither a request for
  // more input nor a normal end.
  return f ? f(context, frame) : AVERROR(ENOSYS);
}

TV3_AVCODEC_ENTRY int avcodec_send_frame(AVCodecContext* context, const AVFrame* frame) {
  auto* f = Library().Function<decltype(::avcodec_send_frame)>(platform::kSendFrame);
  return f ? f(context, frame) : AVERROR(ENOSYS);
}

TV3_AVCODEC_ENTRY int avcodec_receive_packet(AVCodecContext* context, AVPacket* packet) {
  auto* f = Library().Function<decltype(::avcodec_receive_packet)>(platform::kReceivePacket);
  return f ? f(context, packet) : AVERROR(ENOSYS);
}

TV3_AVCODEC_ENTRY void avcodec_flush_buffers(AVCodecContext* context) {
  if (auto* f = Library().Function<decltype(::avcodec_flush_buffers)>(platform::kFlushBuffers))
    f(context);
}

TV3_AVCODEC_ENTRY const AVCodecDescriptor* avcodec_descriptor_get(enum AVCodecID id) {
  auto* f = Library().Function<decltype(::avcodec_descriptor_get)>(platform::kDescriptorGet);
  return f ? f(id) : nullptr;
}

TV3_AVCODEC_ENTRY AVPacket* av_packet_alloc(void) {
  auto* f = Library().Function<decltype(::av_packet_alloc)>(platform::kPacketAlloc);
  return f ? f() : nullptr;
}

// The library sets the caller's pointer to null after freeing; without it the pointer is left as
// it was, which is already null if it came from av_packet_alloc above.
TV3_AVCODEC_ENTRY void av_packet_free(AVPacket** packet) {
  if (auto* f = Library().Function<decltype(::av_packet_free)>(platform::kPacketFree)) f(packet);
}

TV3_AVCODEC_ENTRY void av_packet_unref(AVPacket* packet) {
  if (auto* f = Library().Function<decltype(::av_packet_unref)>(platform::kPacketUnref)) f(packet);
}

TV3_AVCODEC_ENTRY int av_new_packet(AVPacket* packet, int size) {
  auto* f = Library().Function<decltype(::av_new_packet)>(platform::kNewPacket);
  // Unlike the other forwarders that return int, this one reports ENOMEM, the error for a payload
  // that could not be allocated. The packet is not touched.
  return f ? f(packet, size) : AVERROR(ENOMEM);
}

}  // extern "C"
