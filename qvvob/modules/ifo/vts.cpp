// A video title set information file: the parts of titles, the title and menu program
// chains, time maps, cell address tables and VOBU maps, and the attributes of both domains.
#include "menu_attributes.h"
#include "platform/strings.h"
#include "qverror/exceptions.h"
#include "qvvob/ifo.h"

namespace qvvob {
namespace detail {
namespace {

// Serves two domains from one image: menu attributes go through the inherited menu_, title
// attributes through title_. The constructor builds all the tables, and the queries then give
// null, zero or false if IsValid fails. VmgFile owns one of these for each title set it loads.
class VtsFile final : public MenuAttributeQueries<detail::VTS> {
 public:
  VtsFile(IfoFile file, bool loaded) : file_(std::move(file)), loaded_(loaded) {
    const IfoBytes img = file_.Bytes();
    // Its scope is the whole constructor, so it is alive while each table below is built.
    RecordLimit limit;
    auto table = [&](size_t at, size_t header, const char* name) {
      // Pointers count 2048-byte sectors from the start of this file: 0x10 means byte 32768. The
      // header argument is the minimum number of bytes asked for at that offset.
      return img.Need(2048 * size_t(img.U32(at)), header, name);
    };
    // This table, PGCIT, and the title C_ADT and VOBU_ADMAP are the four that IsValid insists on,
    // so they are built without testing the pointer for zero.
    ptt_srpt_ = new PTT_SRPT(table(0xC8, 8, "PTT_SRPT"));
    pgcit_ = new PGCIT(table(0xCC, 8, "PGCIT"));
    if (img.U32(0xD0)) menu_pgci_ut_ = new PGCI_UT(table(0xD0, 8, "PGCI_UT"));
    if (img.U32(0xD4)) tmapt_ = new TMAPT(table(0xD4, 8, "TMAPT"));
    if (img.U32(0xD8)) menu_c_adt_ = new C_ADT(table(0xD8, 8, "C_ADT"));
    if (img.U32(0xDC)) menu_vobu_admap_ = new VOBU_ADMAP(table(0xDC, 4, "VOBU_ADMAP"));
    // The same class serves menus and titles; only the header pointer differs, 0xD8 for the menu
    // table and 0xE0 for this one.
    c_adt_ = new C_ADT(table(0xE0, 8, "C_ADT"));
    vobu_admap_ = new VOBU_ADMAP(table(0xE4, 4, "VOBU_ADMAP"));
    menu_ = AttributeBlock(img, 0x100, 0);
    title_ = AttributeBlock(img, 0x200, 0x318);
  }
  // Callers may hold a table longer than this object, so each is told to let go before file_ is
  // destroyed.
  ~VtsFile() override {
    for (IfoRecord* t : Tables())
      if (t) t->Detach();
  }

  bool IsValid() const override {
    return loaded_ && !file_.image.empty() && ptt_srpt_ && pgcit_ && c_adt_ && vobu_admap_;
  }
  // VmgFile calls this for each title set when its own context is set. An invalid file refuses and
  // keeps its former context.
  bool SetContext(const NavigationRegistersPtr& context) override {
    if (!IsValid()) return false;
    context_ = context;
    for (IfoRecord* t : Tables())
      if (t) t->SetContext(context);
    return true;
  }
  IfoFileNames GetIfoFileNames() const override {
    return IsValid() ? IfoFileNames{file_.path} : IfoFileNames{};
  }
  PTT_SRPTPtr GetPTT_SRPT() const override { return V(ptt_srpt_); }
  PGCITPtr GetPGCIT() const override { return V(pgcit_); }
  // This table, TMAPT, and the menu C_ADT and VOBU_ADMAP can be null even in a valid file, when
  // the header pointer is zero. Callers have to test for that.
  PGCI_UTPtr GetMenuPGCI_UT() const override { return V(menu_pgci_ut_); }
  TMAPTPtr GetTMAPT() const override { return V(tmapt_); }
  C_ADTPtr GetMenuC_ADT() const override { return V(menu_c_adt_); }
  VOBU_ADMAPPtr GetMenuVOBU_ADMAP() const override { return V(menu_vobu_admap_); }
  C_ADTPtr GetC_ADT() const override { return V(c_adt_); }
  VOBU_ADMAPPtr GetVOBU_ADMAP() const override { return V(vobu_admap_); }
  // An invalid file gives -1, which a 16-bit field cannot hold.
  int GetVersion() const override { return IsValid() ? file_.Bytes().U16(0x20) : -1; }
  // Only the low four bits count: a byte of 0x31 still passes.
  bool IsKaraoke() const override { return IsValid() && (file_.Bytes().U8(0x25) & 0xF) == 1; }

  bool IsMenuPanScanAllowed() const override {
    return IsValid() && !menu_.IsWide() && (menu_.GetDisplayModes() <= 1);
  }
  bool IsMenuLetterboxAllowed() const override {
    const int m = menu_.GetDisplayModes();
    return IsValid() && !menu_.IsWide() && (m == 0 || m == 2);
  }

  bool IsMpeg2() const override { return IsValid() && title_.IsMpeg2(); }
  bool IsNtsc() const override { return IsValid() && title_.IsNtsc(); }
  bool IsWide() const override { return IsValid() && title_.IsWide(); }
  bool IsPanScanAllowed() const override { return IsValid() && title_.GetDisplayModes() <= 1; }
  // Mode 0 permits both pan-scan and letterbox, 1 pan-scan alone and 2 letterbox alone; 3 permits
  // neither.
  bool IsLetterboxAllowed() const override {
    const int m = title_.GetDisplayModes();
    return IsValid() && (m == 0 || m == 2);
  }
  bool HasLine21Field1() const override { return IsValid() && title_.HasLine21Field1(); }
  bool HasLine21Field2() const override { return IsValid() && title_.HasLine21Field2(); }
  Resolution GetResolution() const override {
    return IsValid() ? title_.GetResolution() : Resolution();
  }
  bool IsLetterboxed() const override {
    return IsValid() && !title_.IsWide() && title_.IsLetterboxed();
  }
// Defines a one-index query that forwards to the method of the same name in title_, so the name
// must exist both there and in the interface. Zero is the answer for an invalid file.
#define QVVOB_TITLE(Type, Name, Zero)         \
  Type Name(int i) const override {           \
    return IsValid() ? title_.Name(i) : Zero; \
  }
// The two-index form of the same forwarding, with int results and 0 for an invalid file.
#define QVVOB_TITLE2(Name)                    \
  int Name(int i, int c) const override {     \
    return IsValid() ? title_.Name(i, c) : 0; \
  }
  int GetAudioCount() const override {
    return IsValid() ? title_.GetAudioCount() : 0;
  }
  QVVOB_TITLE(int, GetAudioCoding, 0)
  QVVOB_TITLE(bool, HasAudioMultichannelExtension, false)
  QVVOB_TITLE(bool, HasAudioLanguage, false)
  QVVOB_TITLE(int, GetAudioApplicationMode, 0)
  QVVOB_TITLE(int, GetAudioQuantization, 0)
  QVVOB_TITLE(int, GetAudioSampleRate, 0)
  QVVOB_TITLE(int, GetAudioChannels, 0)
  bool GetAudioLanguage(int i, char* out) const override {
    // Written out because the text goes to the caller's buffer. The short circuit leaves that
    // buffer untouched when the file is not valid.
    return IsValid() && title_.GetAudioLanguage(i, out);
  }
  QVVOB_TITLE(int, GetAudioCodeExtension, 0)
  QVVOB_TITLE(int, GetAudioApplicationInfo, 0)
  int GetSubpictureCount() const override {
    return IsValid() ? title_.GetSubpictureCount() : 0;
  }
  QVVOB_TITLE(int, GetSubpictureCoding, 0)
  QVVOB_TITLE(bool, HasSubpictureLanguage, false)
  bool GetSubpictureLanguage(int i, char* out) const override {
    return IsValid() && title_.GetSubpictureLanguage(i, out);
  }
  QVVOB_TITLE(int, GetSubpictureCodeExtension, 0)
  QVVOB_TITLE2(GetMultichannelField1)
  QVVOB_TITLE2(GetMultichannelField2)
  QVVOB_TITLE2(GetMultichannelField3)
  QVVOB_TITLE2(GetMultichannelPairByte1)
  QVVOB_TITLE2(GetMultichannelPairByte2)
#undef QVVOB_TITLE
#undef QVVOB_TITLE2

 private:
  template <class T>
  boost::intrusive_ptr<T> V(const boost::intrusive_ptr<T>& p) const {
    return IsValid() ? p : nullptr;
  }
  // SetContext and the destructor both walk this list, so a table left out would get no registers
  // and would not be detached. Optional tables appear as null entries.
  std::vector<IfoRecord*> Tables() const {
    return {ptt_srpt_.get(),   pgcit_.get(),           menu_pgci_ut_.get(), tmapt_.get(),
            menu_c_adt_.get(), menu_vobu_admap_.get(), c_adt_.get(),        vobu_admap_.get()};
  }

  // Has to stay ahead of the table members: members are destroyed in reverse order, so the image
  // goes after them.
  IfoFile file_;
  bool loaded_;
  NavigationRegistersPtr context_;
  PTT_SRPTPtr ptt_srpt_;
  PGCITPtr pgcit_;
  PGCI_UTPtr menu_pgci_ut_;
  TMAPTPtr tmapt_;
  C_ADTPtr menu_c_adt_;
  VOBU_ADMAPPtr menu_vobu_admap_;
  C_ADTPtr c_adt_;
  VOBU_ADMAPPtr vobu_admap_;
  // The title domain's counterpart of the inherited menu_.
  AttributeBlock title_;
};

}  // namespace

// Gives a new object or lets the exception through, so VmgFile's constructor can store the result
// without a null test.
VTSPtr CreateVts(const std::string& path) {
  return new VtsFile(LoadIfo(path, IfoKind::kVts), true);
}

// Takes an image already in memory; the path is kept for GetIfoFileNames and the error text, and
// nothing is opened.
VTSPtr CreateVtsFromImage(std::vector<uint8_t> image, const std::string& path) {
  IfoFile file;
  file.path = path;
  file.image = std::move(image);
  // An image under 12 bytes is rejected before the comparison, which would otherwise read beyond
  // its end.
  if (file.image.size() < 12 ||
      std::string(file.image.begin(), file.image.begin() + 12) != "DVDVIDEO-VTS")
    throw qverror::InvalidStreamParamException(
        "First 12 bytes", "", "DVDVIDEO-VTS",
        platform::Format("File \"%s\" is not a DVD VTS IFO or BUP file.", path.c_str()),
        "qvvob\\modules\\ifo\\vts", __LINE__);
  return new VtsFile(std::move(file), true);
}

}  // namespace detail
}  // namespace qvvob
