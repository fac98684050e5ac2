// Compressed samples of one video track in decode order, through the track's edit list and
// the import's range, with their display times and, for media with display offsets, their
// positions in display order so decoders can put the pictures back in order.
#include <boost/format.hpp>
#include <cstring>

#include "qt_extractors.h"
#include "qvqt2/exceptions.h"

namespace qvqt2::detail {
namespace {

// Hands out a track's samples one by one in decode order, marking pictures outside the wanted span
// as not displayed instead of leaving them out, because later pictures may need them for decoding.
// Start has Prepare turn the range and the edit list into decode and display limits, and NextUnit
// then moves decodeCursor_ on by one sample per call until finished_ is set. A second cursor,
// displayCursor_, runs ahead along the display order and stores picture numbers in
// displayNumbers_, where NextUnit collects them. With several edits the limits are set anew at
// each edit and display times come from a running output clock.
constexpr const char* kModule = "qvqt2\\modules\\qt_video_compressed_content_extractor";

[[noreturn]] void Conversion(const char* parameter, int64_t value, const char* message,
                             const char* id) {
  throw QTInvalidParameterException(message, kModule, __LINE__, parameter,
                                    (boost::format("%d") % value).str(), id);
}

const char* kNoSampleByDisplay =
    "There is an error when get get logical sample num through display time";
const char* kNoDecodeBySample = "There is an error when get decode time through logical sample num";

}  // namespace

void QtVideoCompressedContentExtractor::Start() {
  Prepare();
  finished_ = false;
  // Zero also tells DisplayDuration that no picture has been numbered yet.
  nextDisplayNumber_ = 0;
  // Sample descriptions count from 1, and ReadImageDescription takes its data from the first.
  currentDescriptionIndex_ = 1;
  vmuInfo_.reset();
  displayNumbers_.clear();
  outputTime_ = 0;
  // Prepare must have run by now, because it works out startDisplay_, where the numbering of
  // pictures begins.
  displayCursor_ = startDisplay_;
}

void QtVideoCompressedContentExtractor::Stop() {
  decodeCursor_ = startDecode_ = endDecode_ = startOffset_ = 0;
  editStartDisplay_ = editEndDisplay_ = editEndDecode_ = 0;
  lastEdit_ = currentEdit_ = 0;
  editMode_ = false;
  firstOfEdit_ = true;
  displayNumbers_.clear();
  vmuInfo_.reset();
}

// Range and edit times are in the movie's time scale, while the limits derived from them are in
// the media's. The two must not be mixed.
void QtVideoCompressedContentExtractor::Prepare() {
  const int64_t ts = config_.movie->GetTimeScale();
  const QtVideoTrackInfo& entry = Entry();
  firstOfEdit_ = true;
  if (entry.hasSeveralEdits) {
    editMode_ = true;
    int32_t i = 0;
    while (i < entry.editCount && entry.edits[size_t(i)].isEmpty) ++i;
    if (i == entry.editCount) {
      // Nothing but empty edits: an empty stream.
      finished_ = true;
      startOffset_ = 0;
      return;
    }
    int64_t s = entry.edits[size_t(i)].start;
    int64_t begin;
    if (rangeStart_ == -1) {
      // The gap before the first picture is kept in units of 1/27000000 second: s = 300 at a scale
      // of 600 gives 13500000, half a second. When a range start lies before s, the gap is counted
      // from that range start instead.
      startOffset_ = s * 27000000 / ts;
      begin = s;
    } else if (rangeStart_ < s) {
      startOffset_ = (s - rangeStart_) * 27000000 / ts;
      begin = s;
    } else {
      startOffset_ = 0;
      i = FindEdit(rangeStart_, 1);
      begin = rangeStart_;
    }
    StartInEdit(begin, i);
    if (rangeEnd_ == -1) {
      // The duration itself already lies outside the track, so the last instant within it is
      // looked up.
      SetEnd(entry.duration - 1);
      lastEdit_ = entry.editCount - 1;
    } else {
      SetEnd(rangeEnd_);
      lastEdit_ = FindEdit(rangeEnd_, 1);
      // StartInEdit has set the limits to the edit's own end. When the range ends in this same
      // edit, the range's end replaces them; for a later last edit NextUnit does this on entering
      // it.
      if (lastEdit_ == currentEdit_) {
        editEndDecode_ = endDecode_;
        editEndDisplay_ = endDisplay_;
      }
    }
  } else {
    editMode_ = false;
    int64_t s = entry.offset;
    int64_t begin;
    if (rangeStart_ == -1) {
      startOffset_ = s * 27000000 / ts;
      begin = s;
    } else if (rangeStart_ < s) {
      startOffset_ = (s - rangeStart_) * 27000000 / ts;
      begin = s;
    } else {
      startOffset_ = 0;
      begin = rangeStart_;
    }
    StartPlain(begin);
    SetEnd(rangeEnd_ != -1 ? rangeEnd_ : entry.duration - 1);
  }
  // Without a range end the end point is the track's last instant, whose picture belongs to
  // the output; a range end is exclusive.
  endInclusive_ = rangeEnd_ == -1;
}

// An edit that starts inside a picture starts with the next one, as other readers of such
// movies take it, so that no picture comes a frame early; a picture with none after it stays.
void QtVideoCompressedContentExtractor::SkipStraddledPicture(int64_t want, int64_t& n, int64_t& d) {
  int64_t shown = 0, duration = 0;
  // n and d come in as the picture shown at want and stay so if it starts exactly there. With
  // pictures 100 long and want = 250, the picture found starts at 200, so n and d move on to the
  // one at 300.
  if (config_.media->DisplayTimeToSampleNum(want, n, &shown, &duration) || shown >= want ||
      duration <= 0)
    return;
  int64_t next = 0, nextDisplay = 0;
  if (!config_.media->DisplayTimeToSampleNum(shown + duration, next, &nextDisplay, nullptr) &&
      nextDisplay > shown)
    n = next, d = nextDisplay;
}

// Goes from track time to media display time, to sample number, to decode time, and then back to
// the nearest sync sample, where decoding can begin.
void QtVideoCompressedContentExtractor::StartPlain(int64_t t) {
  int64_t d = config_.track->TrackTimeToMediaTime(t);
  const int64_t want = d;
  int64_t n = 0;
  // d is both input and output: it comes back as the start of the picture shown at that time,
  // which is why the original value is kept in want.
  if (config_.media->DisplayTimeToSampleNum(d, n, &d, nullptr))
    Conversion("tvStart_MediaDisplayTime", d, kNoSampleByDisplay,
               "{D01613CA-EB98-4c53-837E-BEE08C65EDA4}");
  // Applies only when output begins at the track's own start; a range start inside a picture keeps
  // that picture.
  if (t == Entry().offset) SkipStraddledPicture(want, n, d);
  int64_t decode = 0;
  if (config_.media->SampleNumToDecodeTime(n, decode, nullptr))
    Conversion("logicalSampleNum", n, kNoDecodeBySample, "{BB6C82A1-8203-4713-8298-2E5A53521A9D}");
  int64_t sync = -1;
  config_.media->NextInterestingDecodeTime(qt::nextTimeSyncSample | qt::nextTimeEdgeOK, decode,
                                           -1.0, sync, nullptr);
  if (sync == -1) sync = t == 0 ? 0 : decode;
  // Reading begins at the sync sample. The pictures from there up to startDisplay_ go out as not
  // displayed.
  decodeCursor_ = sync;
  startDecode_ = decode;
  startDisplay_ = d;
}

// Finds the starting point as StartPlain does, then also sets the limits of edit i and makes it
// the current one.
void QtVideoCompressedContentExtractor::StartInEdit(int64_t t, int32_t i) {
  int64_t d = config_.track->TrackTimeToMediaTime(t);
  const int64_t want = d;
  int64_t n = 0;
  if (config_.media->DisplayTimeToSampleNum(d, n, &d, nullptr))
    Conversion("tvStart_MediaDisplayTime", d, kNoSampleByDisplay,
               "{3D1F11CC-DA57-4ad4-8961-91ADCBC54417}");
  if (t == Entry().edits[size_t(i)].start) SkipStraddledPicture(want, n, d);
  int64_t decode = 0;
  if (config_.media->SampleNumToDecodeTime(n, decode, nullptr))
    Conversion("logicalSampleNum", n, kNoDecodeBySample, "{239F1AC6-8EB7-48fb-8950-218642C922F6}");
  int64_t sync = -1;
  config_.media->NextInterestingDecodeTime(qt::nextTimeSyncSample | qt::nextTimeEdgeOK, decode,
                                           -1.0, sync, nullptr);
  if (sync == -1) sync = decode;
  decodeCursor_ = sync;
  startDecode_ = decode;
  startDisplay_ = d;

  const QtEditInfo& edit = Entry().edits[size_t(i)];
  // The last instant of the edit is looked up, and e becomes the start of the picture shown there.
  // For pictures 100 long and an end at 299 the limit is 200, so NextUnit must treat it as
  // inclusive.
  int64_t e = config_.track->TrackTimeToMediaTime(edit.start + edit.duration - 1);
  int64_t m = 0;
  if (config_.media->DisplayTimeToSampleNum(e, m, &e, nullptr))
    Conversion("tvEnd_MediaDisplayTime", e, kNoSampleByDisplay,
               "{B199E1BE-5E90-4ce2-B367-083230BAF8B8}");
  editEndDecode_ = DecodeEndThrough(m, e);
  editEndDisplay_ = e;
  editStartDisplay_ = startDisplay_;
  currentEdit_ = i;
}

// The end of the decode span that holds every picture shown up to endDisplay: from the sample
// shown there, on in decode order while the pictures still show no later. Pictures that a
// later sample in decode order shows earlier (B pictures) are read too.
int64_t QtVideoCompressedContentExtractor::DecodeEndThrough(int64_t n, int64_t endDisplay) {
  int64_t decode = 0, duration = 0;
  if (config_.media->SampleNumToDecodeTime(n, decode, &duration))
    Conversion("tvEnd_MediaDecodeTime", n, kNoDecodeBySample,
               "{54F1D3C0-AF31-4b24-BC3E-D43CCF917E57}");
  int64_t end = decode + duration;
  // Take display times 0, 300, 100, 200, 600 in decode order, each sample 100 long. For endDisplay
  // 300 the scan starts at the second sample, takes in the two B pictures and stops at 600, giving
  // 400 instead of 200. Sample numbers count from 1, and a failed lookup ends the scan with the
  // span found so far. The returned end is exclusive.
  for (int64_t k = n + 1; k <= config_.media->GetSampleCount(); ++k) {
    int64_t display = 0;
    if (config_.media->SampleNumToDisplayTime(k, display, nullptr) || display > endDisplay) break;
    if (config_.media->SampleNumToDecodeTime(k, decode, &duration)) break;
    end = decode + duration;
  }
  return end;
}

void QtVideoCompressedContentExtractor::SetEnd(int64_t t) {
  int64_t d = config_.track->TrackTimeToMediaTime(t);
  int64_t n = 0;
  if (config_.media->DisplayTimeToSampleNum(d, n, &d, nullptr))
    Conversion("tvEnd_MediaDisplayTime", d, kNoSampleByDisplay,
               "{314A230B-06AF-4ae5-AB4D-C04E780C8409}");
  int64_t decode = 0;
  if (config_.media->SampleNumToDecodeTime(n, decode, nullptr))
    Conversion("logicalSampleNum", n, kNoDecodeBySample, "{CEFDA51E-25AD-4bab-9250-BB11A72B447B}");
  endDecode_ = DecodeEndThrough(n, d);
  // Holds the start of the picture shown at t, not t itself.
  endDisplay_ = d;
}

// Returns a zero-based index. Edits are half-open: one with start 300 and duration 200 holds 300
// to 499, and 500 belongs to the next. A time that no edit holds throws.
int32_t QtVideoCompressedContentExtractor::FindEdit(int64_t t, int32_t kind) {
  if (kind != 1)
    throw QTNotSupportException("interface only support video edit point", kModule, __LINE__,
                                "{04FE832C-7837-419c-B217-29909F3F52B3}");
  const QtVideoTrackInfo& entry = Entry();
  if (!entry.hasSeveralEdits)
    throw QTInvalidParameterException("track does not have edit point", kModule, __LINE__,
                                      "bEditing",
                                      (boost::format("%d") % int(entry.hasSeveralEdits)).str(),
                                      "{DAEED096-08BC-498c-ABE6-C610D20E3870}");
  for (int32_t k = 0; k < entry.editCount; ++k) {
    const QtEditInfo& e = entry.edits[size_t(k)];
    if (e.start <= t && t < e.start + e.duration) return k;
  }
  throw QTInvalidParameterException(
      "the current time is out of track range", kModule, __LINE__, "iTrackIndex + tvInTrackScale",
      (boost::format("%d") % config_.videoIndex).str(), "{6ACC65EA-BA3F-44bb-8029-0C1546104FC9}");
}

// The sample number is the link between the two time lines; DisplayToDecodeTime goes the other way
// by the same link.
int64_t QtVideoCompressedContentExtractor::DecodeToDisplayTime(int64_t decodeTime) {
  int64_t n = 0;
  if (config_.media->DecodeTimeToSampleNum(decodeTime, n, nullptr, nullptr))
    Conversion("tvDecodeTime", decodeTime,
               "There is an error when finding sample number through decode time",
               "{3D1F11CC-DA57-4ad4-8961-91ADCBC54417}");
  int64_t display = 0;
  if (config_.media->SampleNumToDisplayTime(n, display, nullptr))
    Conversion("sampleNum", n, "There is an error when finding display time throught sampel num",
               "{3D1F11CC-DA57-4ad4-8961-91ADCBC54417}");
  return display;
}

// displayTime is changed to the start of the picture shown at that time, and NextUnit relies on
// this.
int64_t QtVideoCompressedContentExtractor::DisplayToDecodeTime(int64_t& displayTime) {
  int64_t n = 0;
  if (config_.media->DisplayTimeToSampleNum(displayTime, n, &displayTime, nullptr))
    Conversion("tvDisplayTime", displayTime,
               "There is an error when get display time through logical sample num",
               "{D01613CA-EB98-4c53-837E-BEE08C65EDA4}");
  int64_t decode = 0;
  if (config_.media->SampleNumToDecodeTime(n, decode, nullptr))
    Conversion("logicalSampleNum", n,
               "There is an error when finding decode time throught sampel num",
               "{3D1F11CC-DA57-4ad4-8961-91ADCBC54417}");
  return decode;
}

// Walks the display order up to t and numbers each picture passed. For display times 0, 300, 100
// in decode order, the call for 300 also numbers the pictures in between; the later call for 100
// finds its number waiting and returns the duration passed in.
int64_t QtVideoCompressedContentExtractor::DisplayDuration(int64_t t, int64_t duration) {
  while (true) {
    if (nextDisplayNumber_ != 0 && displayCursor_ >= t) return duration;
    // The first search may accept the picture at the cursor itself, which thus gets number 0.
    // Later ones must step past it.
    int32_t flags = nextDisplayNumber_ == 0 ? qt::nextTimeMediaSample | qt::nextTimeEdgeOK
                                            : qt::nextTimeMediaSample;
    int64_t next = -1, d = 0;
    config_.media->NextInterestingDisplayTime(flags, displayCursor_, 1.0, next, &d);
    // The media ending before the sought picture means the tables disagree.
    if (next == -1)
      throw QTRunTimeException(1020, "display time is not consistent",
                               "{47364354-4516-4de4-A3AE-3C0974F47E36}", kModule, __LINE__);
    displayCursor_ = next;
    displayNumbers_[displayCursor_] = nextDisplayNumber_++;
    if (displayCursor_ == t) return d;
    // Stepping over t means that no picture starts there, so the display times contradict each
    // other.
    if (displayCursor_ > t)
      throw QTRunTimeException(1020, "display time is not consistent",
                               "{47364354-4516-4de4-A3AE-3C0974F47E36}", kModule, __LINE__);
  }
}

// Combines the media's first sample description with the track entry's first description block.
// NextUnit calls it once after a start, and the units then share the resulting object.
void QtVideoCompressedContentExtractor::ReadImageDescription() {
  qt::SampleDescription desc;
  qt::ImageDescription image;
  if (config_.media->GetSampleDescription(1, desc) || !qt::ParseImageDescription(desc, image))
    throw QTInvalidMediaException("Can not get image description", kModule, __LINE__,
                                  "{57F6200D-A902-4c10-838A-515B478C25A1}");
  const QtVideoTrackInfo& entry = Entry();
  auto info = boost::shared_ptr<detail::QtVmuInfo>(new detail::QtVmuInfo());
  QtVideoDataBlockProperties block;
  if (!entry.descriptions.empty()) block = entry.descriptions[0];
  info->SetFrameSize(block.width, block.height);
  info->SetDepth(image.depth);
  info->SetCodecType(image.cType);
  info->SetVendor(image.vendor);
  info->SetCodecName(block.codecName, sizeof(block.codecName));
  info->SetFrameRate(entry.frameRate.numerator(), entry.frameRate.denominator());
  if (config_.aspectNumerator && config_.aspectDenominator)
    info->SetPixelAspect(config_.aspectNumerator, config_.aspectDenominator);
  if (config_.fieldMode) info->SetFieldMode(config_.fieldMode);
  // A first numerator of zero counts as no clean aperture. Otherwise the four fractions are laid
  // out as numerator and denominator pairs.
  if (block.cleanAperture[0].numerator()) {
    int32_t clap[8];
    for (int k = 0; k < 4; ++k) {
      clap[2 * k] = block.cleanAperture[k].numerator();
      clap[2 * k + 1] = block.cleanAperture[k].denominator();
    }
    info->SetCleanAperture(clap);
  }
  if (block.colour[0]) info->SetColorParameters(block.colour[0], block.colour[1], block.colour[2]);
  info->SetOutputSupport(int8_t(block.canOutputYuv), block.outputPixelFormats);
  info->SetImageDescription(desc);
  vmuInfo_ = info;
}

// Returns null at the end of the stream and on later calls, until Start is called again.
QtVideoMediaUnitPtr QtVideoCompressedContentExtractor::NextUnit() {
  if (finished_) return nullptr;
  if (!vmuInfo_) ReadImageDescription();
  bool displayed = true, endOfEdit = false;
  int64_t duration = 0;
  int64_t next = -1;
  // On the first read of an edit the cursor already stands on the wanted sample, so that sample
  // may be found; afterwards the search has to move past it.
  config_.media->NextInterestingDecodeTime(
      firstOfEdit_ ? qt::nextTimeMediaSample | qt::nextTimeEdgeOK : qt::nextTimeMediaSample,
      decodeCursor_, 1.0, next, &duration);
  if (next == -1) {
    finished_ = true;
    return nullptr;
  }
  decodeCursor_ = next;
  int64_t displayTime = decodeCursor_, displayDuration = duration;
  // Without display offsets a sample's decode time is also its display time.
  if (config_.hasDisplayNumbers) displayTime = DecodeToDisplayTime(decodeCursor_);
  if (editMode_) {
    if (displayTime < editStartDisplay_ || displayTime > editEndDisplay_)
      displayed = false;
    else if (config_.hasDisplayNumbers)
      displayDuration = DisplayDuration(displayTime, displayDuration);
    endOfEdit = decodeCursor_ + duration >= editEndDecode_;
  } else {
    if (displayTime < startDisplay_ ||
        (endInclusive_ ? displayTime > endDisplay_ : displayTime >= endDisplay_))
      displayed = false;
    else if (config_.hasDisplayNumbers)
      displayDuration = DisplayDuration(displayTime, displayDuration);
    // finished_ takes effect on the next call; the current sample is still delivered.
    if (decodeCursor_ + duration >= endDecode_) finished_ = true;
  }
  firstOfEdit_ = false;

  qt::SampleInfo sample;
  if (config_.media->GetSample(decodeCursor_, nullptr, sample))
    throw QTRunTimeException(1001, "Can not get video sample",
                             "{2657FF0C-2CFE-4dae-B955-FF5BD1F29B47}", kModule, __LINE__);
  boost::intrusive_ptr<QtVideoMediaUnitForDecoding> unit(new QtVideoMediaUnitForDecoding(0));
  if (config_.media->GetSample(decodeCursor_, &unit->Data(), sample))
    throw QTRunTimeException(1001, "Can not get video sample",
                             "{2657FF0C-2CFE-4dae-B955-FF5BD1F29B47}", kModule, __LINE__);
  decodeCursor_ = sample.decodeTime;

  if (sample.descriptionIndex != currentDescriptionIndex_) {
    const QtVideoTrackInfo& entry = Entry();
    // Turns the 1-based index into a vector position. An index of 0 wraps to a huge value and
    // fails the range check below.
    size_t k = size_t(sample.descriptionIndex - 1);
    // A change of description is accepted if codec type, width and height match the first one.
    // Otherwise the stream ends before this sample, since the shared vmuInfo_ would no longer
    // describe it.
    if (entry.descriptions.empty() || k >= entry.descriptions.size() ||
        entry.descriptions[0].codecType != entry.descriptions[k].codecType ||
        entry.descriptions[0].width != entry.descriptions[k].width ||
        entry.descriptions[0].height != entry.descriptions[k].height) {
      finished_ = true;
      return nullptr;
    }
    currentDescriptionIndex_ = sample.descriptionIndex;
  }
  unit->timeScale = config_.media->GetTimeScale();
  unit->hasDisplayNumber = config_.hasDisplayNumbers;
  if (displayed && config_.hasDisplayNumbers) {
    // DisplayDuration has to have numbered this picture earlier in this call or in a previous one.
    // Erasing the entry leaves just the pictures whose samples are still to come.
    auto it = displayNumbers_.find(displayTime);
    if (it == displayNumbers_.end())
      throw QTRunTimeException(1020, "reorder process get mixed up",
                               "{60AD3BD1-BABE-4a5d-AF03-9213F8CEDA1E}", kModule, __LINE__);
    unit->displayNumber = it->second;
    displayNumbers_.erase(it);
  }
  if (editMode_) {
    // Output time starts at 0 and grows by each displayed picture's duration: after two pictures
    // of 100 the next unit gets 200. Pictures that are not displayed carry the current value
    // without moving it.
    unit->displayTime = outputTime_;
    if (displayed) outputTime_ += displayDuration;
  } else {
    unit->displayTime = displayTime;
  }
  unit->displayDuration = displayDuration;
  unit->decodeDuration = sample.decodeDuration;
  unit->displayOffset = sample.displayOffset;
  unit->sampleFlags = sample.flags;
  unit->vmuInfo = vmuInfo_;
  unit->displayed = displayed;

  // The unit is already filled in, so changing cursor and limits here affects only the next call.
  if (editMode_ && endOfEdit) {
    ++currentEdit_;
    if (currentEdit_ > lastEdit_) {
      // The sample that closes the last edit is still part of the output.
      finished_ = true;
      return unit;
    }
    firstOfEdit_ = true;
    const QtEditInfo& e = Entry().edits[size_t(currentEdit_)];
    int64_t display = config_.track->TrackTimeToMediaTime(e.start);
    int64_t decode = DisplayToDecodeTime(display);
    editStartDisplay_ = display;
    int64_t sync = -1;
    config_.media->NextInterestingDecodeTime(qt::nextTimeSyncSample | qt::nextTimeEdgeOK, decode,
                                             -1.0, sync, nullptr);
    // Steps back to a sync sample so that the new edit can be decoded; pictures before
    // editStartDisplay_ then go out as not displayed.
    decodeCursor_ = sync == -1 ? decode : sync;
    int64_t endDisplay = config_.track->TrackTimeToMediaTime(e.start + e.duration - 1);
    // Called for its effect on endDisplay, which becomes the start of the edit's last picture; the
    // returned decode time is not needed.
    DisplayToDecodeTime(endDisplay);
    int64_t n = 0;
    config_.media->DisplayTimeToSampleNum(endDisplay, n, nullptr, nullptr);
    editEndDecode_ = DecodeEndThrough(n, endDisplay);
    editEndDisplay_ = endDisplay;
    // The range may end before the last edit does, so the limits found by SetEnd replace the
    // edit's own.
    if (rangeEnd_ != -1 && currentEdit_ == lastEdit_) {
      editEndDecode_ = endDecode_;
      editEndDisplay_ = endDisplay_;
    }
  }
  return unit;
}

}  // namespace qvqt2::detail
