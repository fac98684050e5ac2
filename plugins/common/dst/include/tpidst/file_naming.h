// Output names of the destination plug-ins: one template per output (folder, base name and
// extension in one path) whose escapes stand for the source name (%s, %m), the split number
// (%n), a fresh GUID (%g) and a percent sign (%%); the mark 0x1E "s" adds "_" and the source
// name only where several sources would otherwise share a name. Names are generated per
// source and per split; previews show "{Source}" and "{split}".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tpi/config_list.h"
#include "tpi/dst_instance.h"

class CToken;
class CFileNameMgrImpl;
struct CSourceRecord;

class CFileNameContext {
 public:
  virtual ~CFileNameContext() = default;
  virtual int32_t SplitNumber() const = 0;
  virtual std::string SourceName() const = 0;
  virtual size_t SourceCount() const = 0;
  virtual const std::vector<std::unique_ptr<CToken>>& Tokens() const = 0;
};

class CToken {
 public:
  virtual ~CToken() = default;
  virtual std::string Render(const CFileNameContext& context) const = 0;
};

class CStringToken : public CToken {
 public:
  explicit CStringToken(std::string text) : text_(std::move(text)) {}
  std::string Render(const CFileNameContext&) const override { return text_; }

 private:
  std::string text_;
};

class CSourceNameToken : public CToken {
 public:
  std::string Render(const CFileNameContext& c) const override { return c.SourceName(); }
};

// Renders the source name too: the escape never gave the number of sources.
class CSourceCountToken : public CToken {
 public:
  std::string Render(const CFileNameContext& c) const override { return c.SourceName(); }
};

class CSplitCountToken : public CToken {
 public:
  std::string Render(const CFileNameContext& c) const override;
};

class CGuidToken : public CToken {
 public:
  std::string Render(const CFileNameContext& c) const override;
};

class CSourceNameIfRequiredToken : public CToken {
 public:
  std::string Render(const CFileNameContext& c) const override;
};

// Parses a template into tokens; false when the template is invalid (the list is emptied).
bool ParseFileNameTemplate(const std::string& text, std::vector<std::unique_ptr<CToken>>* tokens);

// The real names of one source and split, and the preview with placeholders.
class CActualFileNameContext : public CFileNameContext {
 public:
  CActualFileNameContext(std::string source, int32_t split, size_t sources,
                         const std::vector<std::unique_ptr<CToken>>& tokens)
      : source_(std::move(source)), split_(split), sources_(sources), tokens_(tokens) {}
  int32_t SplitNumber() const override { return split_; }
  std::string SourceName() const override { return source_; }
  size_t SourceCount() const override { return sources_; }
  const std::vector<std::unique_ptr<CToken>>& Tokens() const override { return tokens_; }

 private:
  std::string source_;
  int32_t split_;
  size_t sources_;
  const std::vector<std::unique_ptr<CToken>>& tokens_;
};

class CDisplayFileNameContext : public CFileNameContext {
 public:
  explicit CDisplayFileNameContext(const std::vector<std::unique_ptr<CToken>>& tokens)
      : tokens_(tokens) {}
  int32_t SplitNumber() const override { return -1; }
  std::string SourceName() const override { return "{Source}"; }
  size_t SourceCount() const override { return 2; }
  const std::vector<std::unique_ptr<CToken>>& Tokens() const override { return tokens_; }

 private:
  const std::vector<std::unique_ptr<CToken>>& tokens_;
};

class CTargetFileName {
 public:
  virtual ~CTargetFileName() = default;
  virtual int BuildName(char* buffer) = 0;  // 260 bytes
  virtual int GetDisplayText(char* buffer) = 0;
  virtual int SetTemplate(const char* text) = 0;
  virtual void GetTemplate(std::string* text) const = 0;
  virtual void SetIsFolder(bool folder) = 0;
  virtual bool IsFolder() const = 0;
};

class CTargetFileNameImpl : public CTargetFileName {
 public:
  explicit CTargetFileNameImpl(CFileNameMgrImpl* manager) : manager_(manager) {}
  // Removes the template and its generated names from the manager.
  ~CTargetFileNameImpl() override;
  int BuildName(char* buffer) override;
  int GetDisplayText(char* buffer) override;
  int SetTemplate(const char* text) override;
  void GetTemplate(std::string* text) const override { *text = template_; }
  void SetIsFolder(bool folder) override { folder_ = folder; }
  bool IsFolder() const override { return folder_; }
  const std::vector<std::unique_ptr<CToken>>& Tokens() const { return tokens_; }
  void Detach() { manager_ = nullptr; }

 private:
  CFileNameMgrImpl* manager_;
  std::vector<std::unique_ptr<CToken>> tokens_;
  std::string template_;
  bool folder_ = false;
};

#pragma pack(push, 1)
// A source as the engine hands it over.
struct CSourceRecord {
  char name[260];
  int64_t length;  // the engine's unit, the same as the split length's
};
#pragma pack(pop)
static_assert(sizeof(CSourceRecord) == 268);

class CFileNameMgrImpl : public CDestNameSource {
 public:
  static constexpr uint32_t kAttrFolder = 16;
  static constexpr uint32_t kAttrFile = 128;

  struct Entry {
    const CTargetFileNameImpl* tmpl;
    size_t source;
    int32_t split;
    std::string name;
    uint32_t attribute;
  };

  CFileNameMgrImpl() = default;
  ~CFileNameMgrImpl() override;

  // A new template of this manager, or null when the text is refused. The caller owns it.
  std::unique_ptr<CTargetFileNameImpl> AddTemplate(const std::string& text);
  void RemoveTemplate(const CTargetFileNameImpl* t);
  void Rebuild();
  int GetName(char* buffer, size_t size, const CTargetFileNameImpl* t);

  // CDestNameSource: the engine's side.
  int AddSource(const void* record) override;
  int ClearSources() override;
  int SelectSource(intptr_t index) override;
  int SetSplitLength(int64_t length) override;
  void SetSplitNumber(int32_t number) override { split_number_ = number; }
  size_t NameCount() const override { return names_.size(); }
  bool NameAt(size_t index, uint32_t* attribute, std::string* name) const override;
  int ReplaceName(size_t index, const char* name) override;

  const std::vector<Entry>& Names() const { return names_; }
  size_t SourceCount() const { return sources_.size(); }

 private:
  std::string Render(const CTargetFileNameImpl* t, size_t source, int32_t split) const;
  // Two outputs of one job never share a name: a name already given gets "_2", "_3", ...
  // before its extension.
  std::string Unique(const std::string& name) const;

  std::vector<CTargetFileNameImpl*> templates_;
  std::vector<CSourceRecord> sources_;
  std::vector<Entry> names_;
  intptr_t current_ = -1;
  int32_t split_number_ = 0;
  int64_t split_length_ = 0;
};

// The file-name outputs of a destination, living in the instance base's file handler: one
// template per output, names generated by the embedded manager. Destroy before the handler.
class CDestFileNaming {
 public:
  explicit CDestFileNaming(CDestFileHandler& files);
  ~CDestFileNaming();
  CDestFileNaming(const CDestFileNaming&) = delete;
  CDestFileNaming& operator=(const CDestFileNaming&) = delete;

  // The four settings of the names (base name, folder, use-source flag, preview); the base
  // name starts as "Untitled", the folder as the engine's target path once it comes.
  void RegisterSettings(TPIConfigList& list);
  // Adds a file output with an extension ("mpg", ".ac3"); 0 or 2.
  int AddFileOutput(const char* extension);
  int AddFolderOutput();
  void RemoveAllOutputs();
  // The name of output i (creation order) for the current source and split; 0 or 2.
  int GetOutputFileName(char* buffer, size_t index);
  CFileNameMgrImpl& Manager() { return manager_; }

 private:
  int Add(const std::string& extension, bool folder);

  CDestFileHandler& files_;
  CFileNameMgrImpl manager_;
  int next_key_ = 0;
};
