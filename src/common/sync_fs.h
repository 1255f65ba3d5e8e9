#pragma once
// Making many files written without their own sync durable at once.
//
// SyncFileSystemOf(path) returns once the data and names of every file written before
// the call, on the file system that holds `path`, are on stable storage. Where the
// system can flush one file system (Linux), only that one is flushed; elsewhere all
// of them are. One call replaces a sync per file when thousands of small files are
// written together. Never fails: a system that cannot do it does its best.
//
// Thread safety: safe from any thread.

#include <string>

namespace plovex {

void SyncFileSystemOf(const std::string& path);

}  // namespace plovex
