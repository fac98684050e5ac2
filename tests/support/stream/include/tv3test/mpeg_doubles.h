// Stream description doubles of the MPEG elementary formats, for the tests of the elements
// that read them: each field the tests vary is a member, the rest answer 0.
#pragma once

#include "qvmpeg/ac3.h"

namespace tv3test {

struct Ac3InfoDouble : qvmpeg::Ac3Info {
  int fscod = 0;
  int stream_type = 0;
  int acmod = 2;
  int GetStreamType() const override { return stream_type; }
  int GetBitRate() const override { return 0; }
  int GetBufferSize() const override { return 0; }
  int GetFscod() const override { return fscod; }
  int GetBitRateCode() const override { return 0; }
  int GetBsmod() const override { return 0; }
  int GetAcmod() const override { return acmod; }
  int GetCmixlev() const override { return 0; }
  int GetSurmixlev() const override { return 0; }
  int GetDsurmod() const override { return 0; }
  bool GetLfeon() const override { return false; }
  int GetDialnorm() const override { return 0; }
  bool GetAudprodie() const override { return false; }
  int GetMixlevel() const override { return 0; }
  int GetRoomtyp() const override { return 0; }
  bool GetCopyrightb() const override { return false; }
  bool GetOrigbs() const override { return false; }
  bool Reserved14() const override { return false; }
  int Reserved15() const override { return 0; }
  int Reserved16() const override { return 0; }
  int Reserved17() const override { return 0; }
  int Reserved18() const override { return 0; }
  int Reserved19() const override { return 0; }
};

}  // namespace tv3test
