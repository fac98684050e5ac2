// The Layer III encoder kit: open an encoder for an input format, set its output format and
// options, feed it interleaved 16-bit PCM and take whole frames back, and list the bit rates
// it offers. The encoder elements make exactly these calls; LAME does the coding.
#pragma once

#include <cstdint>
#include <mutex>

namespace qvmp3::kit {

struct Encoder;
using Handle = Encoder*;

// Output format; a zero field keeps the input's value (rate, channels) or the kit's default.
struct OutputFormat {
  int32_t sample_rate = 0;
  int32_t channels = 0;
  int32_t bit_rate = 0;  // bit/s; in variable-bit-rate mode the largest rate a frame may take
};

// The option block of an open encoder; the kit's defaults until the caller changes them.
struct Options {
  int32_t dual_mono = 0;
  int32_t joint_stereo = 1;
  int32_t padding_mode = 0;  // 0, 1 or 2; the coder pads as the standard needs whatever is set
  int32_t vbr_quality = 0;   // 1..100 (100 best); 0 constant bit rate
  uint8_t private_bit = 0;
  uint8_t copyright_bit = 0;
  uint8_t original_bit = 0;
  // Read back after ApplyOptions: the start delay in samples per channel, the coder's and a
  // decoder's together, so that skipping it puts decoded sound on time.
  int32_t delay = 0;
};

struct Configuration {
  int32_t sample_rate;
  int32_t channels;
  int32_t bit_rate;  // bit/s
};
constexpr int kMaxConfigurations = 64;

// Null when the kit refuses the input: it takes the MPEG-1 and MPEG-2 Layer III rates (16000,
// 22050, 24000, 32000, 44100, 48000) and one or two channels. Quality 0 fast, 1 high, 2 best.
Handle Open(int32_t sample_rate, int32_t channels, int32_t quality);
void Close(Handle encoder);
int SetOutputFormat(Handle encoder, const OutputFormat& format);  // 0, or -1 refused
Options* GetOptions(Handle encoder);
// Configures the coder from the format and options; settings the coder refuses leave its
// defaults for the input in force (result -1). Afterwards options->delay holds the delay.
int ApplyOptions(Handle encoder, Options* options);
// Codes at most a few frames of the unread PCM and hands out up to out_size bytes of whole
// frames; *consumed gets the PCM bytes taken. With in_bytes 0 the coder is flushed: its last
// frames come out over successive calls, then 0. Negative when the coder fails.
int Encode(Handle encoder, const uint8_t* in, uint32_t in_bytes, uint32_t* consumed, uint8_t* out,
           uint32_t out_size, void* reserved1, void* reserved2);
// The configurations the open encoder supports (at most kMaxConfigurations); their count.
int ListConfigurations(Handle encoder, Configuration* out);

// The coder's name and version as a file's header names its encoder ("LAME3.100").
const char* CoderName();

// Held around every Open: one for the whole module.
std::mutex& Lock();

}  // namespace qvmp3::kit
