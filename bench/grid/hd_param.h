// The parameters the grid benchmarks encode their 1080i scenes with.
#pragma once

#include <boost/intrusive_ptr.hpp>

#include "../common/encode_setup.h"

namespace gridbench {

// Main profile at high level, variable rate up to 40 Mbit/s, GOPs of 15, top field first.
inline boost::intrusive_ptr<benchenc::Param> HdParam() {
  boost::intrusive_ptr<benchenc::Param> p(new benchenc::Param);
  p->size = {1920, 1080};
  p->bit_rate = 40000000;
  p->vbv_bytes = 1222656;
  p->aspect_code = 3;
  p->profile_and_level = 1;
  p->frame_mode = 2;
  p->encode_bit_rate = 25000000;
  p->ip_distance = 3;
  p->mode_flags = 0x10;  // closed GOPs, scene detection on
  p->vbr_quality = 80;
  return p;
}

}  // namespace gridbench
