// The encoder's parameter dump: one header block per encoder, one group of records per
// activation, each line flushed at once so a crash in the codec still leaves what it was given.
#include "qvmpeg/param_dump.h"

#include <boost/format.hpp>
#include <cstdint>
#include <ctime>

#include "platform/registry.h"

namespace qvmpeg::detail {
namespace {

// Appends encoder parameters to a text file whose path comes from a registry value under
// HKEY_LOCAL_MACHINE. The factory yields no object when there is no usable path. The constructor
// opens the file and writes a dated header, then each dump call formats one structure as a block
// and flushes it. The calls share only the output stream and do not depend on one another, so
// blocks appear in the order the caller makes them. A file that failed to open, or a null
// structure pointer, turns a dump call into a no-op.
const char kDumpKey[] = "SOFTWARE\\Debug\\dqlib";
const char kDumpValue[] = "param_dump_file";
// The bound applies to the name plus its terminator, so a path of 255 bytes is accepted and one of
// 256 is refused.
constexpr size_t kNameBuffer = 256;  // bytes, the terminator included

// Turns a pointer into an integer so that the hex formats apply to it. The 8 in %08x is a minimum
// width: null prints as 0x00000000, while an address above 32 bits prints with more digits and is
// not cut.
uintptr_t Address(const void* p) {
  return reinterpret_cast<uintptr_t>(p);
}

}  // namespace

// Append mode keeps the dumps of earlier encoders, and the header marks where each new one begins.
// A failed open does not throw; it leaves a closed stream that the dump methods test through
// IsOpen.
ParamDumper::ParamDumper(const std::string& path) : out_(path, std::ios::app) {
  if (out_.is_open()) WriteHeader();
}

ParamDumper::~ParamDumper() = default;

// Null is the normal answer when dumping is not configured, so callers must test the result before
// use. A non-null result does not prove that the file could be opened.
std::unique_ptr<ParamDumper> ParamDumper::FromRegistry() {
  using platform::registry::Root;
  std::optional<std::string> name =
      platform::registry::GetString(Root::LocalMachine, kDumpKey, kDumpValue);
  // An overlong name is treated like a missing one instead of being shortened, since a shortened
  // path would name a different file.
  if (!name || name->size() + 1 > kNameBuffer) return nullptr;
  return std::make_unique<ParamDumper>(*name);
}

void ParamDumper::WriteHeader() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // Fills a caller-owned tm, unlike localtime, whose result lives in a shared static buffer that
  // another thread may overwrite.
  localtime_r(&now, &local);
  // tm counts years from 1900 and months from 0, hence the two corrections: tm_year 126 with
  // tm_mon 0 prints as 2026-01.
  out_ << std::string(35, '=') << '\n'
       << boost::format("%4d-%02d-%02d %02d:%02d:%02d") % (local.tm_year + 1900) %
              (local.tm_mon + 1) % local.tm_mday % local.tm_hour % local.tm_min % local.tm_sec
       << '\n'
       << std::string(35, '=') << '\n';
  out_.flush();
}

// Reads the structure while the call runs and keeps no pointer to it. The extension pointer is
// printed as an address and not followed, so an extension record shows up only if its own dump
// method is called.
void ParamDumper::DumpSetup(const MVE_SETUP* r) {
  if (!IsOpen() || !r) return;
  using boost::format;
  // The address in the heading lets a reader link blocks: an ext_param value equal to the address
  // in a later heading points at that record.
  out_ << format("[MVE_SETUP(0x%08x)]") % Address(r) << '\n'
       << format("  oem_code:                  0x%08x") % r->oem_code << '\n'
       << format("  ext_param:                 0x%08x") % Address(r->ext_param) << '\n'
       << format("  mode_flags:                0x%08x") % r->mode_flags << '\n'
       << format("  sequence_header_interval:  %d") % r->sequence_header_interval << '\n'
       << format("  frame_xs:                  %d") % r->frame_xs << '\n'
       << format("  frame_ys:                  %d") % r->frame_ys << '\n'
       << format("  aspect_ratio_code:         %d") % r->aspect_ratio_code << '\n'
       << format("  vbv_buffer_size:           %d") % r->vbv_buffer_size << '\n'
       << format("  bit_rate:                  %d") % r->bit_rate << '\n'
       << format("  frame_rate_code:           %d") % r->frame_rate_code << '\n'
       << format("  max_gop_frames:            %d") % r->max_gop_frames << '\n'
       << format("  max_ip_distance:           %d") % r->max_ip_distance << '\n'
       << format("  quality_code:              %d") % r->quality_code << '\n'
       << format("  time_code:                 %d") % r->time_code << '\n';
  // Flushing once per block hands the whole record to the system before control returns to the
  // caller, so a crash later in the process does not lose it.
  out_.flush();
}

void ParamDumper::DumpMpeg2(const MVE_MPEG2* r) {
  if (!IsOpen() || !r) return;
  using boost::format;
  // progressive_seq is widened to int because boost::format prints a character-typed value as a
  // character even under %d. Any other narrow field added here needs the same conversion.
  out_ << format("[MVE_MPEG2(0x%08x)]") % Address(r) << '\n'
       << format("  id_code:                   0x%08x") % r->id_code << '\n'
       << format("  ext_param:                 0x%08x") % Address(r->ext_param) << '\n'
       << format("  profile:                   %d") % r->profile << '\n'
       << format("  level:                     %d") % r->level << '\n'
       << format("  progressive_seq:           %d") % int{r->progressive_seq} << '\n'
       << format("  top_field_first:           %d") % r->top_field_first << '\n'
       << format("  chrom_format:              %d") % r->chrom_format << '\n'
       << format("  field_picture:             %d") % r->field_picture << '\n'
       << format("  intra_dc_bits:             %d") % r->intra_dc_bits << '\n';
  out_.flush();
}

void ParamDumper::DumpVbr(const MVE_VBR* r) {
  if (!IsOpen() || !r) return;
  using boost::format;
  out_ << format("[MVE_VBR(0x%08x)]\n") % Address(r) << '\n'
       << format("  id_code:                   0x%08x") % r->id_code << '\n'
       << format("  ext_param:                 0x%08x") % Address(r->ext_param) << '\n'
       << format("  vbr_mode:                  %d") % r->vbr_mode << '\n'
       << format("  ip_quant:                  %d") % r->ip_quant << '\n'
       << format("  max_bit_rate:              %d") % r->max_bit_rate << '\n'
       << format("  min_bit_rate:              %d") % r->min_bit_rate << '\n'
       << format("  expense_buffer_size:       %d") % r->expense_buffer_size << '\n'
       << format("  reservoir_buffer_size:     %d") % r->reservoir_buffer_size << '\n';
  out_.flush();
}

void ParamDumper::DumpPullDown(const MVE_PULL_DOWN* r) {
  if (!IsOpen() || !r) return;
  using boost::format;
  out_ << format("[MVE_PULL_DOWN(0x%08x)]") % Address(r) << '\n'
       << format("  id_code:                   0x%08x") % r->id_code << '\n'
       << format("  ext_param:                 0x%08x") % Address(r->ext_param) << '\n'
       << format("  original_frame_clock:      %d") % r->original_frame_clock << '\n';
  out_.flush();
}

// Same contract as the other extension records: id_code and ext_param come first, so the blocks
// can be compared and linked in the same way.
void ParamDumper::DumpVbv(const MVE_VBV* r) {
  if (!IsOpen() || !r) return;
  using boost::format;
  out_ << format("[MVE_VBV(0x%08x)]") % Address(r) << '\n'
       << format("  id_code:                   0x%08x") % r->id_code << '\n'
       << format("  ext_param:                 0x%08x") % Address(r->ext_param) << '\n'
       << format("  start_occupancy:           %d") % r->start_occupancy << '\n'
       << format("  end_occupancy:             %d") % r->end_occupancy << '\n';
  out_.flush();
}

void ParamDumper::DumpDisplayExtension(const MVE_DISPLAY_EXTENSION* r) {
  if (!IsOpen() || !r) return;
  using boost::format;
  // Values are written as the raw codes the caller supplied, with no check or translation, so the
  // dump shows what was passed even when it is out of range.
  out_ << format("[MVE_DISPLAY_EXTENSION(0x%08x)]") % Address(r) << '\n'
       << format("  id_code:                   0x%08x") % r->id_code << '\n'
       << format("  ext_param:                 0x%08x") % Address(r->ext_param) << '\n'
       << format("  video_format:              %d") % r->video_format << '\n'
       << format("  color_primaries:           %d") % r->color_primaries << '\n'
       << format("  transfer_characteristics:  %d") % r->transfer_characteristics << '\n'
       << format("  matrix_coefficients:       %d") % r->matrix_coefficients << '\n'
       << format("  display_xs:                %d") % r->display_xs << '\n'
       << format("  display_ys:                %d") % r->display_ys << '\n';
  out_.flush();
}

}  // namespace qvmpeg::detail
