// Learns the program structure of a transport stream from its PAT and PMTs while it passes
// every packet on unchanged. During activation it reads ahead until every program of the PAT
// has its PMT and a packet of each of its streams has been seen.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <vector>

#include "qvmpeg/descriptors.h"
#include "qvmpeg/system_units.h"

namespace qvmpeg {

class MpegTSPsiDecoder : public MpegTSPacketSource {
 public:
  class Stream {
   public:
    virtual ~Stream() = default;
    virtual uint16_t GetElementaryPid() const = 0;
    virtual uint32_t GetStreamType() const = 0;
    virtual const DescriptorList& GetDescriptors() const = 0;
  };
  class Program {
   public:
    virtual ~Program() = default;
    virtual uint16_t GetProgramNumber() const = 0;
    virtual uint16_t GetPmtPid() const = 0;
    virtual uint16_t GetPcrPid() const = 0;
    virtual const std::vector<boost::shared_ptr<Stream>>& GetStreams() const = 0;
    virtual const DescriptorList& GetDescriptors() const = 0;
  };
  class ProgramTable {
   public:
    virtual ~ProgramTable() = default;
    virtual const std::vector<boost::shared_ptr<Program>>& GetPrograms() const = 0;
    virtual uint16_t GetTransportStreamId() const = 0;
    virtual uint8_t GetVersionNumber() const = 0;
    virtual boost::shared_ptr<Program> FindProgram(uint16_t program_number) const = 0;
  };

  virtual void GetProgramTable(boost::shared_ptr<ProgramTable>& table) = 0;
  virtual void Connect(const boost::intrusive_ptr<MpegTSPacketSource>& source) = 0;
  static boost::intrusive_ptr<MpegTSPsiDecoder> CreateInstance();

  // Packets examined during activation before unseen streams are given up.
  static constexpr int32_t kPacketLimit = 133861;
};
using MpegTSPsiDecoderPtr = boost::intrusive_ptr<MpegTSPsiDecoder>;

}  // namespace qvmpeg
