/*
 * Does the file work under the sealed secrets: hashing names, reading whole files, and replacing a
 * file so that a crash leaves the old or the new content, not a mix. atomicReplace makes the
 * folders, writes and flushes a temporary file, then moves it over the target; the flush has to
 * come before the move, or the new name could point at data not yet on disk. Failures come back as
 * false or an empty string.
 */
#include "host/secret_store/secret_files.h"

#include <cstdio>
#include <fstream>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>
#else
#include "app/core/primitives.h"
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace korva::secrets::files {

namespace fs = std::filesystem;

std::string sha256Hex(std::string_view bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    unsigned char digest[32];
#ifdef _WIN32
    BCRYPT_ALG_HANDLE alg = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
        return {};
    const NTSTATUS status = BCryptHash(alg, nullptr, 0, reinterpret_cast<PUCHAR>(const_cast<char *>(bytes.data())),
                                       static_cast<ULONG>(bytes.size()), digest, sizeof digest);
    BCryptCloseAlgorithmProvider(alg, 0);
    if (!BCRYPT_SUCCESS(status))
        return {};
#else
    const auto d = korva::primitives::sha256(bytes);
    if (!d)
        return {};
    std::copy(d->begin(), d->end(), digest);
#endif
    std::string out;
    out.reserve(64);
    // High half first: the byte 0xa7 becomes a, then 7, so 32 bytes give 64 digits.
    for (unsigned char c : digest) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0x0f]);
    }
    return out;
}

std::string readFile(const fs::path &path)
{
    if (path.empty())
        return {};
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return {};
    return bytes;
}

namespace {

bool writeFlushed(const fs::path &tmp, std::string_view bytes)
{
#ifdef _WIN32
    HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    // A short write counts as a failure, so a cut-off file is not moved over the target.
    const bool ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                    written == bytes.size() && FlushFileBuffers(h);
    CloseHandle(h);
    return ok;
#else
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // A leftover temporary file keeps its old rights through O_TRUNC.
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
        ::close(fd);
        return false;
    }
    std::size_t done = 0;
    bool ok = true;
    // write may take fewer bytes than asked, so the loop goes on from done; a result of zero or an
    // error ends it as a failure.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
#endif
}

bool moveReplacing(const fs::path &from, const fs::path &to)
{
#ifdef _WIN32
    // Replace-existing and write-through: the value 9.
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
#else
    if (std::rename(from.c_str(), to.c_str()) != 0)
        return false;
    // The new name is recorded in the folder itself, so the folder is flushed as well. Failing to
    // open it does not undo the move, and the result stays true.
    const int dir = ::open(to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
#endif
}

} // namespace

bool makeFolders(const fs::path &folder)
{
    std::error_code ec;
#ifdef _WIN32
    fs::create_directories(folder, ec);
    return !ec;
#else
    // An empty path ends the recursion for relative folders: a/b first makes a, whose parent is
    // empty.
    if (folder.empty() || fs::is_directory(folder, ec))
        return true;
    const fs::path parent = folder.parent_path();
    if (parent != folder && !makeFolders(parent))
        return false;
    // EEXIST is accepted when a folder is there, as another process may have made it since the
    // check above.
    if (::mkdir(folder.c_str(), S_IRWXU) != 0)
        return errno == EEXIST && fs::is_directory(folder, ec);
    ::chmod(folder.c_str(), S_IRWXU);
    return true;
#endif
}

bool atomicReplace(const fs::path &target, std::string_view bytes)
{
    if (target.empty())
        return false;
    if (!makeFolders(target.parent_path()))
        return false;
    // The temporary file sits beside the target, which keeps the rename within one folder.
    fs::path tmp = target;
    tmp += ".tmp";
    if (!writeFlushed(tmp, bytes))
        return false;
    return moveReplacing(tmp, target);
}

bool removeFile(const fs::path &path)
{
    if (path.empty())
        return false;
    std::error_code ec;
    fs::remove(path, ec);
    return !ec;
}

bool fileExists(const fs::path &path)
{
    std::error_code ec;
    return !path.empty() && fs::is_regular_file(path, ec);
}

void wipe(std::string &buffer)
{
    // Writing through volatile keeps the compiler from dropping stores to a buffer nobody reads
    // again; clear comes last because the loop needs the size.
    volatile char *p = buffer.data();
    for (std::size_t i = 0; i < buffer.size(); ++i)
        p[i] = 0;
    buffer.clear();
}

} // namespace korva::secrets::files
