// The eight width scalers against the resampling rule worked out here independently: output
// sample j of a kind sits at input position j x source / target; the two inputs around it are
// weighted by the fraction, rounded to nearest (halves up) or truncated as each ratio
// prescribes, and a line end repeats its last sample. Frames are ffmpeg test patterns, ramps
// and noise.
#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "filter_test_util.h"
#include "qverror/exceptions.h"
#include "qvvfilter/scalers.h"

namespace {

using filtertest::Frame;
using filtertest::Info;
using filtertest::InfoPtr;

// A table of scaler cases drives these tests. Each case pairs a factory for one scaler with the
// rounding choices that the independent model needs. ExpectFormula sends pictures through Scale,
// which builds a fresh scaler, connects and activates it and pulls units until a null one, then
// compares the output bytes with ExpectedLine, which splits a YUYV line into Y, U and V and runs
// Resample on each. The remaining tests do without the model and check hand-computed samples, the
// format passed on, and the errors raised at activation or at the first pull.
struct ScalerCase {
  const char* name;
  int32_t from, to;
  qvvfilter::VideoFilterSourcePtr (*make)();
  // Whether interpolated sample j of a line is rounded (else truncated).
  bool (*rounds)(bool luma, int j);
  bool chroma_pairs_next;  // chroma of 3:2 averages the kept pair with the next one
};

// Wraps the static CreateInstance in a plain function whose address fits the make field, so
// scalers of different classes can share one table.
template <class S>
qvvfilter::VideoFilterSourcePtr Make() {
  return S::CreateInstance();
}
bool AlwaysRounds(bool, int) {
  return true;
}
bool NeverRounds(bool, int) {
  return false;
}
// At a ratio of 3:4 every fourth luma sample lands on a half: j = 2 at 1.5 and j = 6 at 4.5. Only
// the first of the two in a group of eight rounds up; the second, the quarter positions and all
// chroma truncate.
bool MidLumaOfEightRounds(bool luma, int j) {
  return luma && j % 8 == 2;
}

// Tests pick entries by index (0, 2 and 6), so new rows belong at the end. The name is more than a
// label: the activation test expects it inside the scaler's error message.
const ScalerCase kScalers[] = {
    {"Scale1280to960", 1280, 960, Make<qvvfilter::Scale1280to960>, AlwaysRounds, false},
    {"Scale1920to1440", 1920, 1440, Make<qvvfilter::Scale1920to1440>, AlwaysRounds, false},
    {"Scale960to1280", 960, 1280, Make<qvvfilter::Scale960to1280>, MidLumaOfEightRounds, false},
    {"Scale1440to1920", 1440, 1920, Make<qvvfilter::Scale1440to1920>, MidLumaOfEightRounds, false},
    {"Scale1920to1280", 1920, 1280, Make<qvvfilter::Scale1920to1280>, NeverRounds, true},
    {"Scale1280to1920", 1280, 1920, Make<qvvfilter::Scale1280to1920>, AlwaysRounds, false},
    {"Scale1440to1280", 1440, 1280, Make<qvvfilter::Scale1440to1280>, AlwaysRounds, false},
    {"Scale1280to1440", 1280, 1440, Make<qvvfilter::Scale1280to1440>, AlwaysRounds, false},
};

// Resamples one plane of samples by the rule.
std::vector<int> Resample(const std::vector<int>& in, size_t out_count, const ScalerCase& c,
                          bool luma) {
  std::vector<int> out(out_count);
  for (size_t j = 0; j < out_count; ++j) {
    // Clamping the index is what repeats the last sample at the line end. For 960 to 1280, luma j
    // = 1279 sits at 959.25 and asks for sample 960, which becomes 959. The input must not be
    // empty, since size() - 1 would wrap.
    auto at = [&](size_t i) { return in[std::min(i, in.size() - 1)]; };
    // The general rule would put chroma j = 1 at 1.5, between samples 1 and 2, but this ratio
    // averages 0 and 1, so it needs its own branch. For j = 3, g is 1 and the result is the
    // truncated mean of samples 3 and 4; sample 5 is not used.
    if (!luma && c.chroma_pairs_next) {
      // Groups of three chroma pairs give two: the first kept, then its mean with the second.
      const size_t g = j / 2;
      out[j] = j % 2 == 0 ? at(3 * g) : (at(3 * g) + at(3 * g + 1)) / 2;
      continue;
    }
    // Position j x from / to = i + rem / to, the fraction reduced to f / d.
    const int num = int(j) * c.from, i = num / c.to, rem = num % c.to;
    // A position that falls exactly on an input sample is a plain copy, so the rounding choice has
    // no influence on it.
    if (rem == 0) {
      out[j] = at(size_t(i));
      continue;
    }
    // For 1440 to 1280, j = 3 gives 4320 / 1280 = 3, remainder 480. The gcd is 160, so the
    // fraction is 3/8 and n is 5 x in[3] + 3 x in[4].
    const int g = std::gcd(rem, c.to), d = c.to / g, f = rem / g;
    const int n = (d - f) * at(size_t(i)) + f * at(size_t(i) + 1);
    // Adding d / 2 before the division rounds to nearest, with halves going up. For an odd d such
    // as 3 there are no halves, and adding 1 still lifts a remainder of 2 but not one of 1.
    out[j] = c.rounds(luma, int(j)) ? (n + d / 2) / d : n / d;
  }
  return out;
}

// The expected output of one packed YUYV line.
std::vector<uint8_t> ExpectedLine(const uint8_t* line, const ScalerCase& c) {
  // A pair of pixels shares one U and one V, so the chroma planes have half as many samples as the
  // luma plane.
  std::vector<int> y(c.from), u(c.from / 2), v(c.from / 2);
  for (int x = 0; x < c.from; ++x) y[x] = line[2 * x];
  for (int k = 0; k < c.from / 2; ++k) {
    u[k] = line[4 * k + 1];
    v[k] = line[4 * k + 3];
  }
  const std::vector<int> oy = Resample(y, size_t(c.to), c, true);
  // Chroma goes through with the luma widths still in c: halving both source and target leaves the
  // ratio, and so the positions, unchanged. Only the sample count has to be halved.
  const std::vector<int> ou = Resample(u, size_t(c.to / 2), c, false);
  const std::vector<int> ov = Resample(v, size_t(c.to / 2), c, false);
  std::vector<uint8_t> out(size_t(c.to) * 2);
  for (int x = 0; x < c.to; ++x) out[2 * x] = uint8_t(oy[x]);
  for (int k = 0; k < c.to / 2; ++k) {
    out[4 * k + 1] = uint8_t(ou[k]);
    out[4 * k + 3] = uint8_t(ov[k]);
  }
  return out;
}

// Holds the scaler beside its units so that both stay alive while a test reads the output.
struct Scaled {
  qvvfilter::VideoFilterSourcePtr scaler;
  std::vector<qvvideo::VideoUnitPtr> units;
};

// Runs frames of the case's source width and `lines` lines through a fresh scaler.
Scaled Scale(const ScalerCase& c, const std::vector<std::vector<uint8_t>>& pictures, int32_t lines,
             qvvideo::VideoInfoPtr info = nullptr) {
  if (!info) info = Info::Sized(c.from, lines);
  filtertest::FramesPtr source = filtertest::ActiveFrames(info);
  for (const auto& p : pictures) source->Add(Frame::Of(info, p.data(), c.from, lines));
  Scaled r{c.make(), {}};
  r.scaler->Connect(source);
  // Activation checks the source's frame size, so it has to follow Connect. The loop below then
  // pulls until the null unit that marks the end of the stream.
  r.scaler->SafeActivate();
  while (qvvideo::VideoUnitPtr u = r.scaler->NextTypedUnit()) r.units.push_back(u);
  return r;
}

// Each picture must be packed without padding, c.from x 2 bytes a line. A failed ASSERT leaves
// only this function, so the caller's loop still goes on to the next scaler.
void ExpectFormula(const ScalerCase& c, const std::vector<std::vector<uint8_t>>& pictures,
                   int32_t lines) {
  const Scaled r = Scale(c, pictures, lines);
  ASSERT_EQ(r.units.size(), pictures.size());
  for (size_t f = 0; f < pictures.size(); ++f) {
    const qvvideo::VideoUnit& u = *r.units[f];
    ASSERT_EQ(u.GetLineCount(), lines);
    ASSERT_EQ(u.GetStride(), c.to * 2);
    for (int32_t l = 0; l < lines; ++l) {
      const std::vector<uint8_t> want =
          ExpectedLine(pictures[f].data() + size_t(l) * c.from * 2, c);
      // The output is addressed by the unit's own stride. The bytes are compared as int so that a
      // failure prints numbers, not characters.
      const uint8_t* got = u.GetData() + size_t(l) * u.GetStride();
      for (size_t b = 0; b < want.size(); ++b)
        ASSERT_EQ(int(got[b]), int(want[b])) << "frame " << f << " line " << l << " byte " << b;
    }
  }
}

// Y, U and V run at different slopes, V downwards, and the phase shifts each of them, so mixed-up
// channels or lines show as wrong values. With phase 11 the line starts with Y 11, U 33 and V 244.
std::vector<uint8_t> RampLine(int32_t width, int phase) {
  std::vector<uint8_t> line(size_t(width) * 2);
  for (int32_t x = 0; x < width; ++x) line[2 * x] = uint8_t((x * 7 + phase) % 256);
  for (int32_t k = 0; k < width / 2; ++k) {
    line[4 * k + 1] = uint8_t((k * 5 + 3 * phase) % 256);
    line[4 * k + 3] = uint8_t(255 - (k * 3 + phase) % 256);
  }
  return line;
}

TEST(WidthScalers, RampsAndNoiseFollowTheResamplingRule) {
  // The fixed seed gives the same noise on every run, so a failure can be repeated.
  std::mt19937 random(27);
  for (const ScalerCase& c : kScalers) {
    SCOPED_TRACE(c.name);
    const int32_t lines = 4;
    std::vector<uint8_t> ramp, noise(size_t(c.from) * 2 * lines);
    for (int l = 0; l < lines; ++l) {
      const std::vector<uint8_t> line = RampLine(c.from, l * 11);
      ramp.insert(ramp.end(), line.begin(), line.end());
    }
    for (uint8_t& b : noise) b = uint8_t(random());
    // Extremes: every weighted sum at its largest, and alternating 0 and 255.
    std::vector<uint8_t> white(noise.size(), 255), comb(noise.size());
    // Both bytes of a pixel get the same value, 0 for even pixels and 255 for odd ones. Luma
    // therefore alternates at full swing, while U stays at 0 and V at 255.
    for (size_t i = 0; i < comb.size(); ++i) comb[i] = (i / 2) % 2 ? 255 : 0;
    // All four pictures pass through one scaler instance, so anything carried over from one frame
    // to the next can show up as a mismatch.
    ExpectFormula(c, {ramp, noise, white, comb}, lines);
  }
}

TEST(WidthScalers, FfmpegPatternsFollowTheResamplingRule) {
  for (const ScalerCase& c : kScalers) {
    SCOPED_TRACE(c.name);
    const int32_t lines = 24;
    const std::string size = std::to_string(c.from) + "x" + std::to_string(lines);
    const auto frames =
        filtertest::MakeFrames("vfilter-testsrc2-" + size + ".yuyv",
                               "testsrc2=size=" + size + ":rate=25", c.from, lines, 2);
    // ExpectFormula would accept an empty list, with zero units for zero pictures, so the count is
    // checked before it.
    ASSERT_EQ(frames.size(), 2u);
    ExpectFormula(c, frames, lines);
  }
}

TEST(WidthScalers, FlatFramesStayFlatToTheLineEnds) {
  for (const ScalerCase& c : kScalers) {
    SCOPED_TRACE(c.name);
    // Equal neighbours make the weighted sum d x v, which gives v whether it is rounded or
    // truncated, so one expectation holds for every ratio without the model. Y, U and V differ so
    // that swapped bytes are noticed.
    std::vector<uint8_t> flat(size_t(c.from) * 2 * 2);
    for (size_t i = 0; i < flat.size(); i += 4) {
      flat[i] = flat[i + 2] = 81;
      flat[i + 1] = 90;
      flat[i + 3] = 240;
    }
    const Scaled r = Scale(c, {flat}, 2);
    ASSERT_EQ(r.units.size(), 1u);
    const std::vector<uint8_t> got = filtertest::Picture(*r.units[0], c.to, 2);
    for (size_t i = 0; i < got.size(); i += 4) {
      ASSERT_EQ(got[i], 81) << i;
      ASSERT_EQ(got[i + 1], 90) << i;
      ASSERT_EQ(got[i + 2], 81) << i;
      ASSERT_EQ(got[i + 3], 240) << i;
    }
  }
}

TEST(WidthScalers, WorkedSamples) {
  // 1280 -> 960: the luma run 0, 3, ..., 21 of one group gives 0, 4, ..., 20.
  {
    std::vector<uint8_t> line(1280 * 2, 0);
    // Output j sits at 4j / 3, so a slope of 3 becomes exactly 4. For j = 5 the position is 6 2/3
    // and the sum (18 + 2 x 21) / 3 = 20. Six outputs use up the eight inputs that were set.
    for (int x = 0; x < 8; ++x) line[2 * x] = uint8_t(3 * x);
    const Scaled r = Scale(kScalers[0], {line}, 1);
    const uint8_t* out = r.units.at(0)->GetData();
    for (int x = 0; x < 6; ++x) EXPECT_EQ(out[2 * x], 4 * x) << x;
  }
  // 960 -> 1280: (0 + 3 x 1) / 4 truncates to 0; (1 + 2) / 2 rounds up to 2.
  {
    std::vector<uint8_t> line(960 * 2, 0);
    line[2] = 1;
    line[4] = 2;
    const Scaled r = Scale(kScalers[2], {line}, 1);
    const uint8_t* out = r.units.at(0)->GetData();
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(out[4], 2);
  }
  // The upscalers end each line on its last luma, U and V.
  for (const ScalerCase& c : kScalers) {
    // A downscaler's last output still mixes two inputs: for 1280 to 960, luma 959 sits at 1278
    // 2/3, between samples 1278 and 1279.
    if (c.to < c.from) continue;
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> line = RampLine(c.from, 5);
    const uint8_t* last = line.data() + line.size() - 4;  // Y U Y V of the last pair
    const Scaled r = Scale(c, {line}, 1);
    const uint8_t* out = r.units.at(0)->GetData() + size_t(c.to) * 2 - 4;
    EXPECT_EQ(out[2], last[2]);
    EXPECT_EQ(out[1], last[1]);
    EXPECT_EQ(out[3], last[3]);
  }
}

TEST(WidthScalers, OutputKeepsTheUpstreamFormatButTheWidth) {
  // Mode, rate, aspect ratio and region are set explicitly here so that the checks below can
  // recognise them after scaling.
  InfoPtr info = Info::Sized(1280, 720);
  info->mode = 0;
  info->rate = qvvideo::Rational(60000, 1001);
  info->aspect = qvvideo::Rational(16, 9);
  std::vector<uint8_t> picture(1280 * 2 * 720, 128);
  const qvvideo::Region region{{7, 0, 5, 0}};
  filtertest::FramesPtr source = filtertest::ActiveFrames(info);
  filtertest::FramePtr frame(new Frame(info, 720, 0, 2560, region));
  source->Add(frame);
  auto scaler = qvvfilter::Scale1280to1920::CreateInstance();
  EXPECT_FALSE(scaler->GetVideoInfo());
  scaler->Connect(source);
  std::vector<qvstream::ElementPtr> up;
  scaler->GetSources(up);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].get(), source.get());
  scaler->SafeActivate();
  qvvideo::VideoInfoAccess access(scaler->GetVideoInfo());
  EXPECT_EQ(access.GetFrameSize(), (qvvideo::FrameSize{1920, 720}));
  EXPECT_EQ(access.GetFrameMode(), 0);
  EXPECT_EQ(access.GetFrameRate(), qvvideo::Rational(60000, 1001));
  EXPECT_EQ(access.GetAspectRatio(), qvvideo::Rational(16, 9));
  qvvideo::VideoUnitPtr u = scaler->NextTypedUnit();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->GetLineCount(), 720);
  EXPECT_EQ(u->GetLineOffset(), 0);
  EXPECT_EQ(u->GetStride(), 3840);
  EXPECT_EQ(u->GetRegion(), region);
  qvvideo::VideoInfoPtr unit_info;
  u->GetInfo(unit_info);
  // Compares pointers: the unit must carry the very info object that the scaler reports, not an
  // equal copy.
  EXPECT_EQ(unit_info, scaler->GetVideoInfo());
  // The one reference left is the local pointer, so the source has let go of the frame too. The
  // output unit u is still alive here and does not hold it either.
  EXPECT_EQ(frame->RefCountForTesting(), 1);  // the source unit is not kept
  EXPECT_FALSE(scaler->NextTypedUnit());      // the end passes through
  EXPECT_FALSE(scaler->QueryCapability());
}

TEST(WidthScalers, ActivationRefusesOtherSources) {
  for (const ScalerCase& c : kScalers) {
    SCOPED_TRACE(c.name);
    qvvfilter::VideoFilterSourcePtr scaler = c.make();
    // The try blocks check the message as well as the type. If nothing is thrown, ADD_FAILURE
    // reports it and the test goes on with the same scaler, which is connected to a new source for
    // each attempt.
    try {
      scaler->SafeActivate();
      ADD_FAILURE() << "activated without a source";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "Connect to a upstream video source");
    }
    scaler->Connect(filtertest::ActiveFrames(new qvvideo::VideoInfo));
    try {
      scaler->SafeActivate();
      ADD_FAILURE() << "activated without a frame size";
    } catch (const std::logic_error& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("[") + c.name + "::Activate] frame size is not available.");
    }
    // The second size switches between 1280 and 1920 so that it never equals the width the case
    // accepts.
    for (const qvvideo::FrameSize s :
         {qvvideo::FrameSize{720, 480}, qvvideo::FrameSize{c.from == 1280 ? 1920 : 1280, 720}}) {
      scaler->Connect(filtertest::ActiveFrames(Info::Sized(s.width, s.height)));
      try {
        scaler->SafeActivate();
        ADD_FAILURE() << "activated on width " << s.width;
      } catch (const qverror::InvalidStreamParamException& e) {
        EXPECT_EQ(e.GetParameterName(), "frame width");
        EXPECT_EQ(e.GetValue(), std::to_string(s.width));
        EXPECT_EQ(e.GetExpectedValue(), std::to_string(c.from));
        EXPECT_EQ(e.GetMessage(),
                  "Connect to a upstream source with width " + std::to_string(c.from) + " only");
      }
    }
    EXPECT_FALSE(scaler->GetVideoInfo());  // no info after a failed activation
  }
}

TEST(WidthScalers, FramesThatDoNotMatchTheStreamAreRefused) {
  const ScalerCase& c = kScalers[6];  // 1440 -> 1280
  struct Bad {
    const char* what;
    std::function<qvvideo::VideoUnitPtr(qvvideo::VideoInfoPtr)> make;
  };
  const Bad bads[] = {
      {"fewer lines", [](auto info) { return new Frame(info, 15, 0, 2880); }},
      {"picture past the buffer end", [](auto info) { return new Frame(info, 16, 1, 2880); }},
      {"short lines", [](auto info) { return new Frame(info, 16, 0, 2000); }},
      {"another pixel code",
       [](auto info) {
         return new Frame(info, 16, 0, 2880, qvvideo::Region{{3, 1, 2, 5}});
       }},
      {"another size", [](auto) { return new Frame(Info::Sized(1440, 32), 32, 0, 2880); }},
  };
  for (const Bad& b : bads) {
    SCOPED_TRACE(b.what);
    InfoPtr info = Info::Sized(1440, 16);
    filtertest::FramesPtr source = filtertest::ActiveFrames(info, {b.make(info)});
    auto scaler = c.make();
    scaler->Connect(source);
    // Activation has to succeed, because the stream info is valid; the mismatch lies in the unit
    // and appears only when it is pulled.
    scaler->SafeActivate();
    EXPECT_THROW(scaler->NextTypedUnit(), qverror::InvalidStreamException);
  }
  // A buffer with lines to spare around the picture is fine.
  InfoPtr info = Info::Sized(1440, 16);
  filtertest::FramePtr roomy(new Frame(info, 20, 2, 3000));
  auto scaler = c.make();
  scaler->Connect(filtertest::ActiveFrames(info, {roomy}));
  scaler->SafeActivate();
  EXPECT_TRUE(scaler->NextTypedUnit());
}

}  // namespace
