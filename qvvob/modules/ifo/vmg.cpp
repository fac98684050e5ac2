// The video manager information file: the disc's title search pointers, first-play and menu
// program chains, parental, attribute and text tables, menu address maps, and every title set
// the header announces (each loaded from its own IFO file, or its backup, in the same folder).
#include <algorithm>
#include <string>

#include "menu_attributes.h"
#include "platform/strings.h"
#include "qverror/exceptions.h"
#include "qvvob/ifo.h"

namespace qvvob {
namespace detail {
namespace {

// Parses everything in the constructor, then only answers queries. IsValid gates the getters,
// SetContext passes the registers on to the tables and title sets, and the destructor detaches
// tables that callers may still hold through counted pointers.
class VmgFile final : public MenuAttributeQueries<detail::VMG> {
 public:
  VmgFile(IfoFile file, bool find_title_sets) : file_(std::move(file)) {
    const IfoBytes img = file_.Bytes();
    // Not named again, but it lives until the constructor ends, so its scope spans the table
    // constructors below and the loading of the title sets.
    RecordLimit limit;
    auto table = [&](size_t at, size_t header, const char* name) {
      // Header pointers count sectors of 2048 bytes, so a pointer of 3 means byte 6144. Widening
      // before the multiplication matters with a 64-bit size_t: in 32 bits, sector 0x200000 would
      // wrap round to offset 0.
      return img.Need(2048 * size_t(img.U32(at)), header, name);
    };
    // The one pointer of the header that is a byte address rather than a sector.
    if (const uint32_t at = img.U32(0x84))
      first_play_ = new PGCI(img.Need(at, PGCI::kHeaderSize, "first-play PGCI"));
    // Read without a zero test because IsValid requires this table and VTS_ATRT. The tables behind
    // an if are optional and stay null when their pointer is zero.
    tt_srpt_ = new TT_SRPT(table(0xC4, 8, "TT_SRPT"));
    if (img.U32(0xC8)) menu_pgci_ut_ = new PGCI_UT(table(0xC8, 8, "PGCI_UT"));
    if (img.U32(0xCC)) ptl_mait_ = new PTL_MAIT(table(0xCC, 8, "PTL_MAIT"));
    vts_atrt_ = new VTS_ATRT(table(0xD0, 8, "VTS_ATRT"));
    if (img.U32(0xD4)) txtdt_mg_ = new TXTDT_MG(table(0xD4, 20, "TXTDT_MG"));
    if (img.U32(0xD8)) menu_c_adt_ = new C_ADT(table(0xD8, 8, "C_ADT"));
    if (img.U32(0xDC)) menu_vobu_admap_ = new VOBU_ADMAP(table(0xDC, 4, "VOBU_ADMAP"));
    menu_ = AttributeBlock(img, 0x100, 0);
    // CreateVmgFromImage passes false, so no other file is opened. GetTitleSet then returns null
    // for each number, although GetTitleSetCount still gives the header's figure.
    if (find_title_sets) {
      // Every title set the header announces must load, or the disc is not usable.
      const std::string folder = GetFolder();
      // Must follow the table construction: it reads vts_atrt_, and GetTitleSetCount gives 0 until
      // IsValid holds.
      CheckTitleSetCount();
      for (int n = 1; n <= GetTitleSetCount(); ++n)
        title_sets_.push_back(CreateVts(folder + platform::Format("VTS_%02d_0.ifo", n)));
    }
  }
  // A header that announces more title sets than its attribute table describes is damaged; it
  // is said so, rather than that the first absent title set's file is missing.
  void CheckTitleSetCount() const {
    // Announcing 5 and describing 3 throws; announcing 3 and describing 5 is accepted.
    const int announced = GetTitleSetCount(), described = vts_atrt_->GetCount();
    if (announced <= described) return;
    throw qverror::InvalidStreamParamException(
        "title sets", std::to_string(announced), std::to_string(described),
        platform::Format("The video manager %s announces %d title sets and describes %d.",
                         file_.path.c_str(), announced, described),
        "qvvob\\modules\\ifo\\vmg", __LINE__);
  }

  // The body runs before the members are destroyed, so tables are detached while the image still
  // exists. Title sets are left out because each owns its own image and detaches its own tables.
  ~VmgFile() override {
    for (IfoRecord* t : Tables())
      if (t) t->Detach();
  }

  bool IsValid() const override { return !file_.image.empty() && tt_srpt_ && vts_atrt_; }
  bool SetContext(const NavigationRegistersPtr& context) override {
    if (!IsValid()) return false;
    context_ = context;
    for (IfoRecord* t : Tables())
      if (t) t->SetContext(context);
    // SetContext is reached through detail::VTS, hence the cast; an entry of another
    // implementation would be passed over. The title sets' results do not affect the return value.
    for (const auto& ts : title_sets_)
      if (auto* d = dynamic_cast<detail::VTS*>(ts.get())) d->SetContext(context);
    return true;
  }
  // Keeps the trailing separator so a file name can be appended directly: "/disc/VIDEO_TS.IFO"
  // gives "/disc/". A bare file name gives an empty string, which leaves later names relative to
  // the current directory.
  std::string GetFolder() const override {
    const size_t sep = file_.path.find_last_of("/\\");
    return sep == std::string::npos ? std::string() : file_.path.substr(0, sep + 1);
  }
  // Lists this file first, then those of the title sets in number order.
  IfoFileNames GetIfoFileNames() const override {
    IfoFileNames names;
    if (!IsValid()) return names;
    names.push_back(file_.path);
    for (const auto& ts : title_sets_)
      for (auto& n : ts->GetIfoFileNames()) names.push_back(std::move(n));
    return names;
  }
  PGCIPtr GetFirstPlayPGCI() const override { return V(first_play_); }
  TT_SRPTPtr GetTT_SRPT() const override { return V(tt_srpt_); }
  PGCI_UTPtr GetMenuPGCI_UT() const override { return V(menu_pgci_ut_); }
  PTL_MAITPtr GetPTL_MAIT() const override { return V(ptl_mait_); }
  VTS_ATRTPtr GetVTS_ATRT() const override { return V(vts_atrt_); }
  TXTDT_MGPtr GetTXTDT_MG() const override { return V(txtdt_mg_); }
  C_ADTPtr GetMenuC_ADT() const override { return V(menu_c_adt_); }
  VOBU_ADMAPPtr GetMenuVOBU_ADMAP() const override { return V(menu_vobu_admap_); }
  // Title sets are numbered from 1, so number 1 is element 0. Numbers out of range give null.
  VTSPtr GetTitleSet(int n) const override {
    if (!IsValid() || n < 1 || size_t(n) > title_sets_.size()) return nullptr;
    return title_sets_[size_t(n - 1)];
  }
  int GetVersion() const override { return IsValid() ? Img().U16(0x20) : -1; }
  // A set bit forbids its region, with region 1 in bit 0. With the byte at 0xFE, region 1 is
  // allowed and region 2 is not.
  bool IsRegionAllowed(int region) const override {
    return IsValid() && region >= 1 && region <= 8 && !((Img().U8(0x23) >> (region - 1)) & 1);
  }
  int GetVolumeCount() const override { return IsValid() ? Img().U16(0x26) : 0; }
  int GetVolumeNumber() const override { return IsValid() ? Img().U16(0x28) : 0; }
  bool IsSideOne() const override { return IsValid() && (Img().U8(0x2A) & 3) == 1; }
  int GetTitleSetCount() const override { return IsValid() ? Img().U8(0x3F) & 0x7F : 0; }
  // The caller's buffer needs room for at least 32 bytes; it is left untouched when the file is
  // not valid.
  bool GetProviderId(char* buffer) const override {
    return IsValid() && Img().Copy(0x40, buffer, 32);
  }
  uint64_t GetPosCode() const override { return IsValid() ? Img().U64(0x60) : 0; }
  bool IsMenuPanScanAllowed() const override {
    return IsMenuWide() && menu_.GetDisplayModes() <= 1;
  }
  bool IsMenuLetterboxOnly() const override {
    return IsMenuWide() && (menu_.GetDisplayModes() & 2);
  }

 private:
  IfoBytes Img() const { return file_.Bytes(); }
  template <class T>
  boost::intrusive_ptr<T> V(const boost::intrusive_ptr<T>& p) const {
    return IsValid() ? p : nullptr;
  }
  // Entries are borrowed pointers and may be null, so callers test each one. A new table member
  // must be added here too, or it would miss both SetContext and Detach.
  std::vector<IfoRecord*> Tables() const {
    return {first_play_.get(), tt_srpt_.get(),  menu_pgci_ut_.get(), ptl_mait_.get(),
            vts_atrt_.get(),   txtdt_mg_.get(), menu_c_adt_.get(),   menu_vobu_admap_.get()};
  }

  // Declared before the tables, so it is destroyed after them.
  IfoFile file_;
  NavigationRegistersPtr context_;
  PGCIPtr first_play_;
  TT_SRPTPtr tt_srpt_;
  PGCI_UTPtr menu_pgci_ut_;
  PTL_MAITPtr ptl_mait_;
  VTS_ATRTPtr vts_atrt_;
  TXTDT_MGPtr txtdt_mg_;
  C_ADTPtr menu_c_adt_;
  VOBU_ADMAPPtr menu_vobu_admap_;
  std::vector<VTSPtr> title_sets_;
};

}  // namespace

boost::intrusive_ptr<qvvob::VMG> CreateVmgFromImage(std::vector<uint8_t> image,
                                                    const std::string& path) {
  IfoFile file;
  file.path = path;
  file.image = std::move(image);
  // The size test comes first, since building the string from a shorter image would read past its
  // end.
  if (file.image.size() < 12 ||
      std::string(file.image.begin(), file.image.begin() + 12) != "DVDVIDEO-VMG")
    throw qverror::InvalidStreamParamException(
        "First 12 bytes", "", "DVDVIDEO-VMG",
        platform::Format("File \"%s\" is not a DVD VMG IFO or BUP file.", path.c_str()),
        "qvvob\\modules\\ifo\\vmg", __LINE__);
  return new VmgFile(std::move(file), false);
}

}  // namespace detail

// Accepts a file or a folder, but a folder is recognised only by its trailing separator or by
// being empty. "D:\VIDEO_TS\" becomes "D:/VIDEO_TS/VIDEO_TS.IFO"; without the last separator the
// path is taken as the file itself.
boost::intrusive_ptr<VMG> VMG::CreateInstance(const std::string& given) {
  // Folders come joined with either separator; the file system here takes only one.
  std::string path = given;
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.empty() || path.back() == '/') path += "VIDEO_TS.IFO";
  return new detail::VmgFile(detail::LoadIfo(path, detail::IfoKind::kVmg), true);
}

}  // namespace qvvob
