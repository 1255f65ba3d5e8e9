// IppClient for builds without libcups: the printing system is never reached over
// IPP, so what would be read from it is left out.

#include "printer/ipp_client.h"

namespace plovex::printer {
namespace {

Status Unavailable() { return Status::Error("ipp: built without libcups"); }

class NoIppClient final : public IppClient {
 public:
  Result<std::vector<PrinterAttributes>> ListPrinters() override { return Unavailable(); }
  Result<PrinterAttributes> GetPrinter(const std::string&) override { return Unavailable(); }
  Result<std::vector<JobAttributes>> GetJobs(const std::vector<int64_t>&) override {
    return Unavailable();
  }
  Status CancelJob(int64_t) override { return Unavailable(); }
};

}  // namespace

std::shared_ptr<IppClient> NewIppClient(int) { return std::make_shared<NoIppClient>(); }

}  // namespace plovex::printer
