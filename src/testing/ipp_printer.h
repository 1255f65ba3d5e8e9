#pragma once
// Test support: a real IPP Everywhere printer (ippeveprinter) on a loopback port.
//
// Start() starts a private D-Bus system bus in its own folder (ippeveprinter does not
// start without one) and "ippeveprinter -p PORT -d OUTDIR -k -r off -n localhost -f
// application/pdf,image/pwg-raster NAME", then waits until the port answers. It keeps
// every document it receives in OUTDIR (Received()). Stop() ends the printer process
// (the bus stays, so Start() can bring the printer back on the same port); the
// destructor ends both and removes the folder.
//
// The printer offers the media Letter (default), Legal, A4, #10 and DL. Installed()
// tells whether ippeveprinter and dbus-daemon exist; tests skip when they do not.
//
// Thread safety: one owner; not thread-safe.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "common/status.h"
#include "testing/temp_dir.h"

namespace plovex::testing {

class IppPrinter {
 public:
  IppPrinter() = default;
  ~IppPrinter();
  IppPrinter(const IppPrinter&) = delete;
  IppPrinter& operator=(const IppPrinter&) = delete;

  static bool Installed();

  // Errors carry the step that failed and the printer's output.
  Status Start(const std::string& name = "Test Printer");
  void Stop();

  int port() const { return port_; }
  // "ipp://localhost:PORT/ipp/print"
  std::string uri() const;
  // Paths of the documents received so far, in name order.
  std::vector<std::string> Received() const;
  std::string Log() const;

 private:
  Status StartBus();

  std::unique_ptr<TempDir> dir_;
  int port_ = 0;
  pid_t bus_pid_ = -1;
  pid_t printer_pid_ = -1;
};

}  // namespace plovex::testing
