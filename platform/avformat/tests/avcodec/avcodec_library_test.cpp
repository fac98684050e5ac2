// This program links tv3avcodec and not libavcodec, as the plug-ins do.
#include "platform/avcodec_library.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "../loader_stand_ins.h"
#include "tv3test/support.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

namespace {

using loadertest::MappedFile;

const std::string kSoname = "libavcodec.so." + std::to_string(LIBAVCODEC_VERSION_MAJOR);

// One test: the first call is what loads the library, so the order matters.
TEST(AvcodecLibrary, LoadedAtTheFirstCallThatPassesCallsOn) {
  EXPECT_EQ(MappedFile("libavcodec"), "") << "linked, not loaded at the first call";

  // Whether it is there is read from the file beside libavutil, without loading it.
  ASSERT_GT(avutil_version(), 0u);
  loadertest::ExpectStandInsAnswer(kSoname, platform::AvcodecInstalled);
  const std::filesystem::path real =
      std::filesystem::path(MappedFile("libavutil.so.")).parent_path() / kSoname;

  // Four samples encoded and decoded again through the entry points.
  const AVCodec* encoder = avcodec_find_encoder_by_name("pcm_s16le");
  ASSERT_NE(encoder, nullptr) << platform::AvcodecError();
  const std::string mapped = MappedFile("libavcodec");
  EXPECT_TRUE(!mapped.empty() && std::filesystem::equivalent(mapped, real)) << mapped;
  EXPECT_EQ(platform::AvcodecError(), "");
  AVCodecContext* enc = avcodec_alloc_context3(encoder);
  ASSERT_NE(enc, nullptr);
  enc->sample_fmt = AV_SAMPLE_FMT_S16;
  enc->sample_rate = 48000;
  av_channel_layout_default(&enc->ch_layout, 1);
  ASSERT_EQ(avcodec_open2(enc, encoder, nullptr), 0);
  AVFrame* frame = av_frame_alloc();
  frame->format = AV_SAMPLE_FMT_S16;
  frame->nb_samples = 4;
  av_channel_layout_default(&frame->ch_layout, 1);
  ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
  const int16_t samples[4] = {1, -2, 300, -32768};
  std::memcpy(frame->data[0], samples, sizeof samples);
  ASSERT_EQ(avcodec_send_frame(enc, frame), 0);
  AVPacket* packet = av_packet_alloc();
  ASSERT_NE(packet, nullptr);
  ASSERT_EQ(avcodec_receive_packet(enc, packet), 0);
  ASSERT_EQ(packet->size, int(sizeof samples));

  const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_PCM_S16LE);
  ASSERT_NE(decoder, nullptr);
  EXPECT_STREQ(avcodec_descriptor_get(AV_CODEC_ID_PCM_S16LE)->name, "pcm_s16le");
  AVCodecContext* dec = avcodec_alloc_context3(decoder);
  dec->sample_rate = 48000;
  av_channel_layout_default(&dec->ch_layout, 1);
  ASSERT_EQ(avcodec_open2(dec, decoder, nullptr), 0);
  AVPacket* copy = av_packet_alloc();
  ASSERT_EQ(av_new_packet(copy, packet->size), 0);
  std::memcpy(copy->data, packet->data, size_t(packet->size));
  ASSERT_EQ(avcodec_send_packet(dec, copy), 0);
  av_frame_unref(frame);
  ASSERT_EQ(avcodec_receive_frame(dec, frame), 0);
  ASSERT_EQ(frame->nb_samples, 4);
  EXPECT_EQ(std::memcmp(frame->data[0], samples, sizeof samples), 0);
  avcodec_flush_buffers(dec);
  av_packet_unref(packet);
  EXPECT_EQ(packet->size, 0);
  av_packet_free(&copy);
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&dec);
  avcodec_free_context(&enc);
  EXPECT_EQ(enc, nullptr);
}

// A library of that name without the entry points (where the loader takes it first): every
// call answers as for a codec that is not there, and the error says which library it was.
TEST(AvcodecLibrary, WithoutTheLibraryCallsAnswerNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  tv3test::TempDir dir;
  const std::string avutil = MappedFile("libavutil.so.");
  ASSERT_FALSE(avutil.empty());
  const std::filesystem::path libs = dir.File("libs");
  std::filesystem::create_directories(libs);
  std::filesystem::copy_file(avutil, libs / kSoname);
  // The child starts with the path, so its loader takes the stand-in.
  setenv("LD_LIBRARY_PATH", libs.c_str(), 1);
  EXPECT_EXIT(
      {
        AVCodecContext* none = nullptr;
        AVPacket* packet = nullptr;
        const bool nothing =
            !platform::AvcodecInstalled() && !avcodec_find_decoder(AV_CODEC_ID_PCM_S16LE) &&
            !avcodec_find_encoder_by_name("pcm_s16le") && !avcodec_alloc_context3(nullptr) &&
            !avcodec_descriptor_get(AV_CODEC_ID_PCM_S16LE) && !av_packet_alloc() &&
            avcodec_open2(nullptr, nullptr, nullptr) == AVERROR(ENOSYS) &&
            avcodec_send_packet(nullptr, nullptr) == AVERROR(ENOSYS) &&
            avcodec_receive_frame(nullptr, nullptr) == AVERROR(ENOSYS) &&
            avcodec_send_frame(nullptr, nullptr) == AVERROR(ENOSYS) &&
            avcodec_receive_packet(nullptr, nullptr) == AVERROR(ENOSYS) &&
            av_new_packet(nullptr, 4) == AVERROR(ENOMEM);
        avcodec_free_context(&none);
        av_packet_free(&packet);
        av_packet_unref(nullptr);
        avcodec_flush_buffers(nullptr);
        fprintf(stderr, "%s\n", platform::AvcodecError().c_str());
        exit(nothing ? 0 : 1);
      },
      testing::ExitedWithCode(0), kSoname + " has no entry point avcodec_alloc_context3\\.");
  unsetenv("LD_LIBRARY_PATH");
}

}  // namespace
