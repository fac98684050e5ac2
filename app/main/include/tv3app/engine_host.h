// The start-up passes and the conversion control bound to the engine's job manager.
#pragma once

#include <string>

#include "tv3app/application.h"
#include "tv3app/conversion_control.h"

class JobManager;

namespace tv3app {

// Fetches a status's record from the job manager (false when it gives none).
bool JobErrorInfo(JobManager* jm, int status, VNTErrorInfo* info);

class JobManagerHost : public StartupHost {
 public:
  explicit JobManagerHost(JobManager* jm) : jm_(jm) {}
  bool HasEngine() const override { return jm_ != nullptr; }
  // Opens a project; a project that loads with warnings still opens.
  bool OpenProject(const std::string& path) override;
  int AddSourceFile(const std::string& path) override;
  int SetDefaultTargetDir(const std::string& path) override;
  int AddPluginSource(const platform::Guid& class_id, const std::string& mapping) override;
  int LoadDroplet(const platform::Guid& class_id) override;
  const std::string& ProjectPath() const { return project_path_; }

 private:
  JobManager* jm_;
  std::string project_path_;
};

class JobManagerConversion : public ConversionEngine {
 public:
  explicit JobManagerConversion(JobManager* jm) : jm_(jm) {}
  int StartConversion(bool auto_start) override;
  int StopConversion(int mode) override;
  int PauseConversion() override;
  int ResumeConversion() override;
  int64_t GetJobLength() override;
  bool GetErrorInfo(int status, VNTErrorInfo* info) override {
    return JobErrorInfo(jm_, status, info);
  }
  std::vector<ItemState> ConvertItems() override;

 private:
  JobManager* jm_;
};

}  // namespace tv3app
