/*
 * Assembles the PDF front to back in one string and notes the byte position of each object on the
 * way, since the cross-reference table at the end has to list them.
 */
#include "jobs/test_page.h"

#include <cstdio>
#include <vector>

namespace plovex::jobs {

std::string TestPagePdf() {
  const std::string content = "BT\n/F1 18 Tf\n72 720 Td\n(Plovex Print Agent test) Tj\nET\n";
  // The order matters: the entry at index i becomes object i + 1, and references such as "4 0 R"
  // count on it.
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
      "/Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };

  std::string pdf = "%PDF-1.1\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended; the first is 9, the length of the header line.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n";
  // Every entry is exactly 20 bytes: 10-digit offset, 5-digit generation, type, EOL.
  pdf += "0000000000 65535 f \n";
  for (size_t offset : offsets) {
    // Twenty bytes and the terminating zero.
    char entry[21];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\n";
  pdf += "startxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

}  // namespace plovex::jobs
