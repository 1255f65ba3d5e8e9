#pragma once
// The built-in documents of the test print.
//
// kEscPosTest: 26 bytes for raw printers: ESC @ (initialise), the text
// "Plovex Print Agent", three line feeds, GS V 0 (cut).
//
// testPagePDF: a one-page PDF 1.1 document of five objects (catalog, page tree, one
// US Letter page 612 x 792 points with the font resource F1, its content stream, the
// standard Type 1 font Helvetica). The page shows "Plovex Print Agent test" in F1 at
// 18 points, starting 72 points from the left and 720 from the bottom. The stream
// length and the cross-reference offsets are computed from the bytes themselves.
//
// Thread safety: constants and a pure function.

#include <string>
#include <string_view>

namespace plovex::jobs {

inline constexpr std::string_view kEscPosTest{"\x1b@Plovex Print Agent\n\n\n\x1dV\x00", 26};

std::string TestPagePdf();

}  // namespace plovex::jobs
