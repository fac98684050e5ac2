// The cell-joint elements: the read-ahead that measures a cell's opening B pictures, and the
// store that hands the last GOP of one cell to the decoder of the next.
#include <string>

#include "qverror/exceptions.h"
#include "vntsvob/gop_elements.h"

namespace vntsvob {

namespace {

bool IsAnchor(const qvmpeg::MpegVideoUnit& u) {
  const int t = u.GetPictureCodingType();
  return t == 1 || t == 2;
}

void ForwardInfo(const qvmpeg::MpegVideoSourcePtr& source,
                 boost::intrusive_ptr<qvmpeg::MpegElmInfo>& info) {
  info.reset();
  if (source) source->GetInfo(info);
}

}  // namespace

// Without a GOP header, or with fewer than 8 bytes from its start, the answer is false. After the
// 4-byte start code, byte 7 holds the last time code bit, then the two flags, so mask 0x60 accepts
// either.
bool IsClosedGop(const qvmpeg::MpegVideoUnit& unit) {
  const int at = unit.GetGopHeaderOffset();
  if (at < 0 || uint32_t(at) + 8 > unit.GetSize()) return false;
  // The 25-bit time code, then closed_gop and broken_link.
  return (unit.GetBuffer()[at + 7] & 0x60) != 0;
}

// --- FirstIPDistance

void FirstIPDistance::GetSources(std::vector<qvstream::ElementPtr>& sources) {
  if (source_) sources.push_back(source_);
}

void FirstIPDistance::GetInfo(boost::intrusive_ptr<qvmpeg::MpegElmInfo>& info) {
  ForwardInfo(source_, info);
}

// Every unit read here goes into ahead_ in stream order, so measuring takes nothing away from the
// consumer. distance_ counts display fields, not pictures: two B frames of 2 fields each give 4.
void FirstIPDistance::Activate() {
  ahead_.clear();
  distance_ = 0;
  closed_ = false;
  if (!source_) return;
  // One frame picture, or the two fields of one frame.
  int32_t fields = 0;
  while (fields < 2) {
    qvmpeg::MpegVideoUnitPtr u = source_->NextTypedUnit();
    ahead_.push_back(u);
    if (!u) return;
    if (!IsAnchor(*u))
      throw qverror::InvalidStreamParamException(
          "PictureType", std::to_string(u->GetPictureCodingType()), "I/P picture",
          "Mpeg video stream not starting with I-Pic or P-Pic", "src\\first_ip_distance", 62);
    if (fields == 0) closed_ = IsClosedGop(*u);
    fields += u->GetDisplayFieldCount();
  }
  int32_t total = 0;
  qvmpeg::MpegVideoUnitPtr u = source_->NextTypedUnit();
  while (u && !IsAnchor(*u)) {
    ahead_.push_back(u);
    total += u->GetDisplayFieldCount();
    u = source_->NextTypedUnit();
  }
  // This is the next anchor, or null at the end of the stream; a queued null makes NextUnit report
  // that end in its place.
  ahead_.push_back(u);
  distance_ = total;
}

void FirstIPDistance::NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) {
  unit.reset();
  if (!ahead_.empty()) {
    unit = ahead_.front();
    ahead_.pop_front();
    return;
  }
  if (source_) unit = source_->NextTypedUnit();
}

// --- GopStore

void GopStore::GetSources(std::vector<qvstream::ElementPtr>& sources) {
  if (source_) sources.push_back(source_);
}

void GopStore::GetInfo(boost::intrusive_ptr<qvmpeg::MpegElmInfo>& info) {
  ForwardInfo(source_, info);
}

int64_t GopStore::GetStoredFrameCount() const {
  if (!store_) return 0;
  int64_t fields = 0;
  for (const auto& u : *store_) fields += u->GetDisplayFieldCount();
  return fields / 2;
}

// In an open GOP, B pictures between the first and second anchor are left out. For I B B P B B
// with 2 fields each, 8 fields count, giving 4 frames where GetStoredFrameCount gives 6.
int64_t GopStore::GetDecodableFrameCount() const {
  if (!store_ || store_->empty()) return 0;
  int64_t fields = 0;
  const bool open = !IsClosedGop(*store_->front());
  int anchors = 0;
  for (const auto& u : *store_) {
    if (IsAnchor(*u))
      ++anchors;
    else if (open && anchors == 1)
      continue;  // refers to the picture before the store
    fields += u->GetDisplayFieldCount();
  }
  return fields / 2;
}

// Hands the units to the caller and leaves a new empty store, so store_ stays usable.
GopUnitsPtr GopStore::GetStore() {
  GopUnitsPtr out = std::move(store_);
  store_ = std::make_shared<GopUnits>();
  return out;
}

// Stored units are queued for replay ahead of the source; NextUnit stores them again as they pass.
void GopStore::Activate() {
  replay_.clear();
  if (!store_) store_ = std::make_shared<GopUnits>();
  replay_.swap(*store_);
}

void GopStore::NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) {
  unit.reset();
  qvmpeg::MpegVideoUnitPtr u;
  if (!replay_.empty()) {
    u = replay_.front();
    replay_.pop_front();
  } else if (source_) {
    u = source_->NextTypedUnit();
  }
  if (!u) return;
  // A GOP header starts a new GOP, so the store never holds more than the latest one.
  if (u->GetGopHeaderOffset() != -1) store_->clear();
  store_->push_back(u);
  unit = u;
}

}  // namespace vntsvob
