#pragma once
// File helpers shared inside the platform library.
#include <string>

#include "platform/types.h"

namespace plat::detail {

// The folder part of a path ("." for a bare name) and the last component.
std::string FolderOf(const std::string& path);
std::string BaseNameOf(const std::string& path);

// fsyncs a folder so that a rename or a new entry in it survives a crash.
bool SyncFolder(const std::string& folder);

// Creates "<folder>/.<base>.XXXXXX" (mode 0600, close-on-exec) beside path.
// Returns the descriptor, or -1 with errno set.
int CreateTempBeside(const std::string& path, std::string* tempName);
// True for a name that CreateTempBeside made for this base name.
bool IsTempNameFor(const std::string& entry, const std::string& base);

// Writes all bytes; false with errno set on failure.
bool WriteAll(int fd, const void* data, size_t size);

// Windows share rules over open-file-description locks. access and deny
// are bit sets of kShareRead and kShareWrite. Returns false with
// ERROR_SHARING_VIOLATION when another open conflicts.
inline constexpr unsigned kShareRead = 1;
inline constexpr unsigned kShareWrite = 2;
bool AcquireShare(int fd, unsigned access, unsigned deny);
// True when another open of fd's file denies the given access.
bool IsAccessDenied(int fd, unsigned access);

} // namespace plat::detail
