// The box reader: finds the movie box, then walks tracks, edit lists, track references and
// the sample tables. Every table length is checked against the box that carries it before a
// vector is sized for it, and sample data must lie inside the file.
#include "box_reader.h"

#include <unistd.h>

#include <algorithm>

namespace platform::quicktime::detail {
namespace {

// Bounds the buffer that ReadMovieBoxes allocates, since the box size comes from the file itself.
// The limit applies to the body without its header.
constexpr uint64_t kMaxMovieBox = 256ull << 20;

// One parsed box. The body is a view into the buffer being parsed, with the header already taken
// off, so that buffer must outlive it.
struct Box {
  OSType type = 0;
  ByteReader body{nullptr, 0};
};

// The next child box of r; false at the end or on a malformed header.
bool NextBox(ByteReader& r, Box& box) {
  if (r.Left() < 8) return false;
  const uint8_t* start = r.Here();
  size_t left = r.Left();
  uint64_t size = r.U32();
  box.type = r.U32();
  size_t header = 8;
  // Size 1 means the real size follows as 64 bits, which makes the header 16 bytes long. Size 0
  // means the box runs to the end of its parent.
  if (size == 1) {
    size = r.U64();
    header = 16;
  } else if (size == 0) {
    size = left;
  }
  // The stated size includes the header, so a smaller one would wrap in the subtraction below, and
  // one above left would reach past the parent.
  if (!r.ok() || size < header || size > left) return false;
  box.body = ByteReader(start + header, size_t(size - header));
  r.Skip(size_t(size - header));
  return r.ok();
}

// The reader is taken by value, so the caller's position stays put and children can be looked up
// in any order. The first match wins, and out is left alone when there is none.
bool FindChild(ByteReader r, OSType type, ByteReader& out) {
  Box b;
  while (NextBox(r, b))
    if (b.type == type) {
      out = b.body;
      return true;
    }
  return false;
}

MatrixRecord ReadMatrix(ByteReader& r) {
  MatrixRecord m;
  for (auto& row : m.m)
    for (auto& v : row) v = int32_t(r.U32());
  return m;
}

// Returns false in every case, so a parser can record the reason and give up in one statement.
bool Fail(std::string& why, const char* text) {
  why = text;
  return false;
}

// Version 1 widens the two leading dates and the duration to 64 bits, hence 16 bytes skipped
// instead of 8. A 64-bit duration with its top bit set turns negative and is refused.
bool ParseMvhd(ByteReader r, MovieBoxes& movie, std::string& why) {
  uint8_t version = r.U8();
  r.Skip(3);
  if (version == 1) {
    r.Skip(16);
    movie.timeScale = int32_t(r.U32());
    movie.duration = int64_t(r.U64());
  } else {
    r.Skip(8);
    movie.timeScale = int32_t(r.U32());
    movie.duration = r.U32();
  }
  r.Skip(4 + 2 + 10);
  movie.matrix = ReadMatrix(r);
  if (!r.ok() || movie.timeScale <= 0 || movie.duration < 0)
    return Fail(why, "movie header is damaged");
  return true;
}

bool ParseTkhd(ByteReader r, TrackBoxes& t) {
  uint8_t version = r.U8();
  t.flags = uint32_t(r.U8()) << 16;
  t.flags |= r.U16();
  if (version == 1) {
    r.Skip(16);
    t.id = int32_t(r.U32());
    r.Skip(4);
    t.tkhdDuration = int64_t(r.U64());
  } else {
    r.Skip(8);
    t.id = int32_t(r.U32());
    r.Skip(4);
    t.tkhdDuration = r.U32();
  }
  // Steps over reserved bytes, layer, alternate group, volume and two more reserved bytes to reach
  // the matrix.
  r.Skip(8 + 2 + 2 + 2 + 2);
  t.matrix = ReadMatrix(r);
  t.width = r.U32();
  t.height = r.U32();
  return r.ok() && t.tkhdDuration >= 0;
}

// Edits are stored end to end: each start is the sum of the durations before it, so durations 600
// and 300 give starts 0 and 600.
bool ParseElst(ByteReader r, TrackBoxes& t) {
  uint8_t version = r.U8();
  r.Skip(3);
  uint32_t count = r.U32();
  size_t entry = version == 1 ? 20 : 12;
  // Dividing the bytes left, rather than multiplying the count, keeps the check free of overflow.
  if (!r.ok() || count > r.Left() / entry) return false;
  t.hasElst = true;
  int64_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    Edit e;
    if (version == 1) {
      e.duration = int64_t(r.U64());
      e.mediaTime = int64_t(r.U64());
    } else {
      e.duration = r.U32();
      // Read as signed because -1 marks an empty edit, which shows no media; anything lower is
      // refused below.
      e.mediaTime = int32_t(r.U32());
    }
    e.rate = int32_t(r.U32());
    if (e.duration < 0 || e.mediaTime < -1 || at > INT64_MAX - e.duration) return false;
    e.start = at;
    at += e.duration;
    t.edits.push_back(e);
  }
  return r.ok();
}

// Each child's type is the kind of reference and its body a list of 32-bit track IDs. One to three
// stray bytes at the end are ignored.
bool ParseTref(ByteReader r, TrackBoxes& t) {
  Box b;
  while (NextBox(r, b)) {
    std::vector<int32_t> ids;
    while (b.body.Left() >= 4) ids.push_back(int32_t(b.body.U32()));
    t.references.emplace_back(b.type, std::move(ids));
  }
  return true;
}

bool ParseStsd(ByteReader r, TrackBoxes& t) {
  r.Skip(4);
  uint32_t count = r.U32();
  if (!r.ok() || count > r.Left() / 8) return false;
  for (uint32_t i = 0; i < count; ++i) {
    // Taken before NextBox moves on, so the stored copy holds the whole entry including its size
    // and type.
    const uint8_t* start = r.Here();
    Box b;
    if (!NextBox(r, b)) return false;
    t.descriptions.emplace_back(start, b.body.Here() + b.body.Left());
  }
  return true;
}

// Serves both run tables, adding up where each run begins. Time runs of 3 samples at 100 and 2 at
// 50 get firstSample 0 and 3, firstTime 0 and 300. For composition offsets firstTime stays 0.
bool ParseStts(ByteReader r, TrackBoxes& t, bool composition) {
  uint8_t version = r.U8();
  r.Skip(3);
  uint32_t count = r.U32();
  if (!r.ok() || count > r.Left() / 8) return false;
  uint64_t first = 0;
  int64_t time = 0;
  auto& runs = composition ? t.ctts : t.stts;
  runs.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    TimeRun run;
    run.count = r.U32();
    uint32_t v = r.U32();
    // Composition offsets are signed in version 1 and in practice in version 0 too.
    run.value = composition ? int64_t(int32_t(v)) : int64_t(v);
    (void)version;
    // Empty runs are dropped, so firstSample strictly rises from one stored run to the next.
    if (run.count == 0) continue;
    run.firstSample = first;
    run.firstTime = time;
    if (!composition) {
      // Makes sure that time plus value times count fits in 64 bits before it is computed; the
      // test for a positive value also avoids dividing by zero.
      if (run.value > 0 && uint64_t(INT64_MAX - time) / uint64_t(run.value) < run.count)
        return false;
      time += run.value * int64_t(run.count);
    }
    first += run.count;
    runs.push_back(run);
  }
  return r.ok();
}

bool ParseStss(ByteReader r, TrackBoxes& t) {
  r.Skip(4);
  uint32_t count = r.U32();
  if (!r.ok() || count > r.Left() / 4) return false;
  // The mere presence of this table ends the assumption that every sample is a sync sample, even
  // if it lists none.
  t.allSync = false;
  t.syncSamples.reserve(count);
  for (uint32_t i = 0; i < count; ++i) t.syncSamples.push_back(r.U32());
  // ParseStbl cuts numbers beyond the sample count off the back, which works only in ascending
  // order.
  std::sort(t.syncSamples.begin(), t.syncSamples.end());
  return r.ok();
}

bool ParseStsz(ByteReader r, TrackBoxes& t, bool compact) {
  r.Skip(4);
  uint32_t count = 0;
  if (compact) {
    r.Skip(3);
    uint8_t bits = r.U8();
    count = r.U32();
    if (bits != 4 && bits != 8 && bits != 16) return false;
    if (!r.ok() || uint64_t(count) * bits > uint64_t(r.Left()) * 8) return false;
    t.sizes.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      if (bits == 16) {
        t.sizes.push_back(r.U16());
      } else if (bits == 8) {
        t.sizes.push_back(r.U8());
      } else {
        // Two 4-bit sizes share a byte, high half first, and the inner increment counts the
        // second. With a count of 3, bytes 0x12 0x30 give 1, 2, 3 and the last low half is
        // ignored.
        uint8_t b = r.U8();
        t.sizes.push_back(b >> 4);
        if (++i < count) t.sizes.push_back(b & 15);
      }
    }
  } else {
    t.constantSize = r.U32();
    count = r.U32();
    if (!r.ok()) return false;
    // A nonzero constant size covers all samples, so no table follows and sizes stays empty.
    if (t.constantSize == 0) {
      if (count > r.Left() / 4) return false;
      t.sizes.reserve(count);
      for (uint32_t i = 0; i < count; ++i) t.sizes.push_back(r.U32());
    }
  }
  t.sampleCount = count;
  return r.ok();
}

// Holds from firstChunk, counted from 1, until the next entry's firstChunk.
struct StscEntry {
  uint32_t firstChunk, perChunk, description;
};

// Expands the runs of chunks into one record per chunk. Entries (first 1, 3 per chunk) and (first
// 3, 2 per chunk) over four chunks give counts 3, 3, 2, 2 and first samples 0, 3, 6, 8.
bool BuildChunks(ByteReader stsc, ByteReader stco, bool co64, TrackBoxes& t) {
  stsc.Skip(4);
  uint32_t n = stsc.U32();
  if (!stsc.ok() || n > stsc.Left() / 12) return false;
  std::vector<StscEntry> entries(n);
  for (auto& e : entries) {
    e.firstChunk = stsc.U32();
    e.perChunk = stsc.U32();
    e.description = stsc.U32();
  }
  stco.Skip(4);
  uint32_t chunks = stco.U32();
  if (!stco.ok() || chunks > stco.Left() / (co64 ? 8 : 4)) return false;
  t.chunks.resize(chunks);
  for (auto& c : t.chunks) c.offset = co64 ? stco.U64() : stco.U32();
  if (!stco.ok() || !stsc.ok()) return false;
  size_t e = 0;
  uint64_t sample = 0;
  for (uint32_t i = 0; i < chunks; ++i) {
    while (e + 1 < entries.size() && entries[e + 1].firstChunk <= i + 1) ++e;
    // A chunk ahead of the first entry would have no sample count.
    if (entries.empty() || entries[e].firstChunk > i + 1) return false;
    t.chunks[i].firstSample = sample;
    t.chunks[i].count = entries[e].perChunk;
    t.chunks[i].description = entries[e].description;
    sample += entries[e].perChunk;
  }
  // The chunks may hold room for more samples than the size table names, but not fewer, or some
  // samples would have no place in the file.
  return sample >= t.sampleCount;
}

// Sizes come before the chunk and time checks because these measure against sampleCount. A track
// with no samples skips them all and may lack chunk tables.
bool ParseStbl(ByteReader stbl, TrackBoxes& t, uint64_t fileSize, std::string& why) {
  ByteReader b(nullptr, 0), stsc(nullptr, 0), stco(nullptr, 0);
  if (!FindChild(stbl, FourCC("stsd"), b) || !ParseStsd(b, t))
    return Fail(why, "sample descriptions are damaged");
  if (FindChild(stbl, FourCC("stsz"), b)) {
    if (!ParseStsz(b, t, false)) return Fail(why, "sample size table is damaged");
  } else if (FindChild(stbl, FourCC("stz2"), b)) {
    if (!ParseStsz(b, t, true)) return Fail(why, "sample size table is damaged");
  }
  if (FindChild(stbl, FourCC("stts"), b) && !ParseStts(b, t, false))
    return Fail(why, "sample time table is damaged");
  if (FindChild(stbl, FourCC("ctts"), b) && !ParseStts(b, t, true))
    return Fail(why, "composition offset table is damaged");
  if (FindChild(stbl, FourCC("stss"), b) && !ParseStss(b, t))
    return Fail(why, "sync sample table is damaged");
  bool co64 = false;
  if (!FindChild(stbl, FourCC("stco"), stco)) {
    if (FindChild(stbl, FourCC("co64"), stco))
      co64 = true;
    else if (t.sampleCount)
      return Fail(why, "chunk offset table is missing");
  }
  if (t.sampleCount) {
    if (!FindChild(stbl, FourCC("stsc"), stsc) || !BuildChunks(stsc, stco, co64, t))
      return Fail(why, "sample to chunk table is damaged");
    // Summed in 64 bits so large counts cannot wrap. For 100 samples, totals from 100 to 216 pass.
    uint64_t timed = 0;
    for (auto& r : t.stts) timed += r.count;
    if (timed < t.sampleCount) return Fail(why, "sample time table is too short");
    // A few runs past the sizes are a writer's slip and are trimmed below; a table that
    // claims far more samples than there are is damage.
    if (timed > 2 * t.sampleCount + 16) return Fail(why, "sample time table is damaged");
    // Sample data must lie in the file: a constant size times the count, each chunk start.
    if (t.constantSize && t.sampleCount > fileSize / t.constantSize)
      return Fail(why, "sample table is larger than the file");
    for (auto& c : t.chunks)
      if (c.offset > fileSize) return Fail(why, "chunk lies outside the file");
    // Descriptions are numbered from 1, so 0 is refused as well.
    for (auto& c : t.chunks)
      if (c.description < 1 || c.description > t.descriptions.size())
        return Fail(why, "chunk names a missing sample description");
    // Trim the tables to the sample count so lookups never run past the sizes.
    uint64_t k = 0;
    // With 100 samples, runs of 90 and 20 become 90 and 10, and later runs drop to 0.
    for (auto& r : t.stts) {
      if (k + r.count > t.sampleCount) r.count = uint32_t(t.sampleCount - k);
      k += r.count;
    }
    // With the zero runs gone, back() below is a run that really holds samples.
    std::erase_if(t.stts, [](const TimeRun& r) { return r.count == 0; });
    // The media lasts at least as long as its samples. Writers that hide leading pictures
    // with an edit list may leave them out of the header's duration, which would make the
    // average rate of every sample over it too high.
    if (!t.stts.empty())
      t.mediaDuration =
          std::max(t.mediaDuration,
                   t.stts.back().firstTime + t.stts.back().value * int64_t(t.stts.back().count));
    while (!t.syncSamples.empty() && t.syncSamples.back() > t.sampleCount) t.syncSamples.pop_back();
  }
  return true;
}

// Only the track header is required; a track without media is kept. Once there is media, its
// header must be present and valid.
bool ParseTrak(ByteReader trak, TrackBoxes& t, uint64_t fileSize, std::string& why) {
  ByteReader b(nullptr, 0);
  if (!FindChild(trak, FourCC("tkhd"), b) || !ParseTkhd(b, t))
    return Fail(why, "track header is damaged");
  ByteReader edts(nullptr, 0);
  if (FindChild(trak, FourCC("edts"), edts) && FindChild(edts, FourCC("elst"), b) &&
      !ParseElst(b, t))
    return Fail(why, "edit list is damaged");
  if (FindChild(trak, FourCC("tref"), b)) ParseTref(b, t);
  ByteReader mdia(nullptr, 0), minf(nullptr, 0), stbl(nullptr, 0);
  if (!FindChild(trak, FourCC("mdia"), mdia)) return true;  // a track without media
  if (FindChild(mdia, FourCC("mdhd"), b)) {
    uint8_t version = b.U8();
    b.Skip(3);
    if (version == 1) {
      b.Skip(16);
      t.mediaTimeScale = int32_t(b.U32());
      t.mediaDuration = int64_t(b.U64());
    } else {
      b.Skip(8);
      t.mediaTimeScale = int32_t(b.U32());
      t.mediaDuration = b.U32();
    }
    if (!b.ok() || t.mediaTimeScale <= 0 || t.mediaDuration < 0)
      return Fail(why, "media header is damaged");
  } else {
    return Fail(why, "media header is missing");
  }
  if (FindChild(mdia, FourCC("hdlr"), b)) {
    b.Skip(8);
    t.handler = b.U32();
  }
  // Must follow the media header: ParseStbl may raise mediaDuration, and reading the header
  // afterwards would overwrite that.
  if (FindChild(mdia, FourCC("minf"), minf) && FindChild(minf, FourCC("stbl"), stbl))
    return ParseStbl(stbl, t, fileSize, why);
  return true;
}

}  // namespace

// Expects the body of the movie box without its header. Tracks are added in file order, and after
// a failure out may still hold the header and the tracks read so far.
OSErr ParseMovieBox(const uint8_t* data, size_t size, uint64_t fileSize, MovieBoxes& out,
                    std::string& why) {
  ByteReader moov(data, size);
  ByteReader b(nullptr, 0);
  if (!FindChild(moov, FourCC("mvhd"), b) || !ParseMvhd(b, out, why)) {
    // ParseMvhd leaves its own reason, so an empty one means the box was not found.
    if (why.empty()) why = "movie header is missing";
    return invalidMovie;
  }
  Box child;
  while (NextBox(moov, child)) {
    if (child.type != FourCC("trak")) continue;
    TrackBoxes t;
    if (!ParseTrak(child.body, t, fileSize, why)) return invalidMovie;
    out.tracks.push_back(std::move(t));
  }
  return noErr;
}

// Hops over the top-level boxes reading only their headers, so media data is never loaded. A file
// without a movie box gives badDataRefIndex, a bad movie box invalidMovie, which lets the caller
// tell them apart.
OSErr ReadMovieBoxes(int fd, uint64_t fileSize, MovieBoxes& out, std::string& why) {
  uint64_t pos = 0;
  while (pos + 8 <= fileSize) {
    uint8_t h[16];
    if (pread(fd, h, 16, off_t(pos)) < 8) break;
    ByteReader r(h, 16);
    uint64_t size = r.U32();
    OSType type = r.U32();
    uint64_t header = 8;
    if (size == 1) {
      size = r.U64();
      header = 16;
    } else if (size == 0) {
      size = fileSize - pos;
    }
    // Since a size is at least its header, every round advances by 8 bytes or more and the loop
    // must end.
    if (size < header || size > fileSize - pos) break;
    if (type == FourCC("moov")) {
      if (size - header > kMaxMovieBox) {
        why = "movie box is too large";
        return invalidMovie;
      }
      std::vector<uint8_t> body(size_t(size - header));
      if (pread(fd, body.data(), body.size(), off_t(pos + header)) != ssize_t(body.size())) {
        why = "movie box is truncated";
        return invalidMovie;
      }
      return ParseMovieBox(body.data(), body.size(), fileSize, out, why);
    }
    pos += size;
  }
  why = "no movie box";
  return badDataRefIndex;
}

}  // namespace platform::quicktime::detail
