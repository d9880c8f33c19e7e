#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korva::secrets::files {

// 64 lowercase hex digits of SHA-256 over the bytes; empty when hashing fails.
std::string sha256Hex(std::string_view bytes);

// Whole file as raw bytes; empty when it cannot be opened (missing, empty path, locked).
std::string readFile(const std::filesystem::path &path);

// Creates the folder and its missing parents; off Windows the folders made here are 0700.
bool makeFolders(const std::filesystem::path &folder);

// Target + ".tmp" (created 0600 off Windows), flushed, then moved over the target in one step that reaches the disk.
bool atomicReplace(const std::filesystem::path &target, std::string_view bytes);

// True when removed or not there.
bool removeFile(const std::filesystem::path &path);

bool fileExists(const std::filesystem::path &path);

// Wipes and empties a buffer.
void wipe(std::string &buffer);

} // namespace korva::secrets::files
