// Windows: the data-protection service, bound to the current user; the file holds the blob alone.

#ifdef _WIN32

#include "host/secret_store/sealer.h"

#include <windows.h>
#include <dpapi.h>

namespace korva::secrets {

namespace {

// Both directions pass no extra entropy and flags of 0, and the two calls have to stay matched: a
// blob made with entropy could not be opened by an unprotect that gives none.
class DpapiSealer : public Sealer {
public:
    std::optional<std::string> protect(std::string_view plaintext) override
    {
        // DATA_BLOB has no const pointer, hence the cast; the service reads the input without
        // changing it.
        DATA_BLOB in{static_cast<DWORD>(plaintext.size()), reinterpret_cast<BYTE *>(const_cast<char *>(plaintext.data()))};
        DATA_BLOB out{};
        if (!CryptProtectData(&in, L"Korva secure value", nullptr, nullptr, nullptr, 0, &out))
            return std::nullopt;
        // The service allocates the output, so it is copied out first, then cleared and handed
        // back with LocalFree, in that order.
        std::string blob(reinterpret_cast<const char *>(out.pbData), out.cbData);
        SecureZeroMemory(out.pbData, out.cbData);
        LocalFree(out.pbData);
        return blob;
    }

    std::optional<std::string> unprotect(std::string_view blob) override
    {
        DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE *>(const_cast<char *>(blob.data()))};
        DATA_BLOB out{};
        if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out))
            return std::nullopt;
        // This buffer holds the plaintext secret; freed without the clearing, it would stay behind
        // in the heap.
        std::string plain(reinterpret_cast<const char *>(out.pbData), out.cbData);
        SecureZeroMemory(out.pbData, out.cbData);
        LocalFree(out.pbData);
        return plain;
    }

    std::string describe() override { return "Windows DPAPI (geçerli kullanıcı)"; }
    std::string mechanism() override { return "dpapi"; }
};

} // namespace

std::unique_ptr<Sealer> makePlatformSealer(BaseFolderFn)
{
    return std::make_unique<DpapiSealer>();
}

} // namespace korva::secrets

#endif
