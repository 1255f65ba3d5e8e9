#pragma once
// ResolvePrinterName: turns what a user typed (a queue name, a display name, part of
// a name) into one printer id, in three passes over `printers` in their order:
//
// 1. exact: the first printer whose ID, Name or ShareName equals the trimmed text;
// 2. case-insensitive: the first whose ID, Name or ShareName equals it under Unicode
//    simple case folding (the full CaseFolding.txt C+S table, generated from the
//    Unicode database, see gen_unicode_case.pl);
// 3. containment: with text, Name and ShareName lower-cased (Unicode simple
//    lower-case mapping), a printer is a candidate when its non-empty Name contains
//    the text or is contained in it, failing that the same with its ShareName; ID
//    plays no part. Exactly one candidate decides; none or several give not found.
//
// Blank text (after trimming white space) or an empty list: not found. Never fails.
// Also exposes the two text helpers it is built on.
//
// Thread safety: pure functions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "printer/printer.h"

namespace plovex::printer {

std::optional<std::string> ResolvePrinterName(std::string_view wanted,
                                              const std::vector<Info>& printers);

// True when `a` and `b` are equal under Unicode simple case folding (UTF-8; bytes
// that are not valid UTF-8 compare as themselves).
bool EqualFold(std::string_view a, std::string_view b);
// Unicode simple lower-case mapping of every code point.
std::string ToLowerUnicode(std::string_view s);

}  // namespace plovex::printer
