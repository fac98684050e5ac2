// A readable copy of the video codec's set-up records, appended to a debug file at every
// activation of an encoder, so the values handed to the codec can be checked.
#pragma once

#include <fstream>
#include <memory>
#include <string>

#include "qvmpeg/xqempeg_abi.h"

namespace qvmpeg::detail {

class ParamDumper {
 public:
  // Opens `path` for appending and writes the header block; a file that cannot be opened makes
  // every dump do nothing.
  explicit ParamDumper(const std::string& path);
  virtual ~ParamDumper();
  ParamDumper(const ParamDumper&) = delete;
  ParamDumper& operator=(const ParamDumper&) = delete;

  // The dumper the registry switch asks for (HKLM "SOFTWARE\Debug\dqlib" "param_dump_file"),
  // or null when the switch is not set.
  static std::unique_ptr<ParamDumper> FromRegistry();

  bool IsOpen() const { return out_.is_open() && out_.good(); }
  void DumpSetup(const MVE_SETUP* record);
  void DumpMpeg2(const MVE_MPEG2* record);
  void DumpVbr(const MVE_VBR* record);
  void DumpPullDown(const MVE_PULL_DOWN* record);
  void DumpVbv(const MVE_VBV* record);
  void DumpDisplayExtension(const MVE_DISPLAY_EXTENSION* record);

 private:
  void WriteHeader();
  std::ofstream out_;
};

}  // namespace qvmpeg::detail
