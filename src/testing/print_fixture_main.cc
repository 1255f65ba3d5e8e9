// plovex-print-fixture: a private CUPS with a real IPP Everywhere printer behind a
// driverless queue "Office", a raw queue "Receipt" to a TCP sink and a queue
// "Refusing" whose device refuses every document, for tests written in other
// languages (the status page's browser test).
//
// Started as root, it prints one JSON line on standard output:
//   {"cupsServer": socket path, "printerUri": the printer's ipp:// URI,
//    "receiptPort": the sink's port}
// and then answers one command per line of standard input with one line, "ok" or
// "error: <text>":
//   printer stop | printer start   the IPP printer process goes away / comes back
//   cups stop | cups start         the scheduler goes away / comes back with its queues
//   received                       the number of documents the printer and the sink
//                                  hold, as JSON {"printer": n, "receipt": n}
//   log                            the requests the scheduler answered lately and its
//                                  error log's tail, as one JSON text
// Administration (lpadmin, cupsdisable, lp, lpmove, cancel) is run by the test itself
// with CUPS_SERVER set to the socket. At the end of standard input everything stops
// and the folders go. Exit status 77 when CUPS, ippeveprinter or root is missing.

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "common/file_util.h"
#include "testing/ipp_printer.h"
#include "testing/private_cups.h"
#include "testing/tcp_sink.h"

namespace plovex::testing {
namespace {

constexpr int kSkip = 77;

int Run() {
  if (!PrivateCups::Installed() || !IppPrinter::Installed() || geteuid() != 0) {
    std::cerr << "needs root, cupsd, ippeveprinter and dbus-daemon\n";
    return kSkip;
  }
  PrivateCups cups;
  IppPrinter printer;
  TcpSink receipt;
  Status s = cups.Start({.refusing_device = true});
  if (s.ok()) s = printer.Start();
  if (s.ok()) s = cups.AddEverywhereQueue("Office", printer.uri());
  if (s.ok()) s = cups.AddRawQueue("Receipt", receipt.port());
  if (s.ok()) s = cups.AddRefusingQueue("Refusing");
  if (!s.ok()) {
    std::cerr << s.message() << "\n" << cups.ErrorLog() << "\n";
    return 1;
  }
  nlohmann::json ready = {{"cupsServer", cups.socket_path()},
                          {"printerUri", printer.uri()},
                          {"receiptPort", receipt.port()}};
  std::cout << ready.dump() << std::endl;

  for (std::string line; std::getline(std::cin, line);) {
    Status done = Status::OK();
    std::string answer = "ok";
    if (line == "printer stop") {
      printer.Stop();
    } else if (line == "printer start") {
      done = printer.Start();
    } else if (line == "cups stop") {
      cups.Halt();
    } else if (line == "cups start") {
      done = cups.Resume();
    } else if (line == "log") {
      Result<std::string> access = ReadFile(std::filesystem::path(cups.socket_path())
                                                .parent_path()
                                                .append("log/access_log")
                                                .string());
      std::string text = access.ok() ? *access : access.status().message();
      if (text.size() > 6000) text = text.substr(text.size() - 6000);
      answer = nlohmann::json(text + "\n" + cups.ErrorLog()).dump();
    } else if (line == "received") {
      answer = nlohmann::json{{"printer", printer.Received().size()},
                              {"receipt", receipt.Received().size()}}
                   .dump();
    } else {
      done = Status::Error("unknown command: " + line);
    }
    std::cout << (done.ok() ? answer : "error: " + done.message()) << std::endl;
  }
  return 0;
}

}  // namespace
}  // namespace plovex::testing

int main() { return plovex::testing::Run(); }
