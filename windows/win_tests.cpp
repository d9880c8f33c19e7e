// Test program for the Windows pieces, run under Wine by run_tests.sh.
//   korva-win-tests                         all in-process cases; last line "N passed, M failed"
//   korva-win-tests write KIND VALUE [EMAIL]  one channel write in this process ("ok"/"error CODE")
//   korva-win-tests read KIND [EMAIL]        one channel read ("value:TEXT" or "null")
//   korva-win-tests theme                    "AppsUseLightTheme" as read, or "none"
#include "app/core/base_folder.h"
#include "host/secret_store/secret_channels.h"
#include "host/secret_store/secret_files.h"
#include "host/win/win_platform.h"

#include <windows.h>
#include <dpapi.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace korva::secrets;
namespace fs = std::filesystem;

namespace {

// Both counters are shared by the whole run: each CHECK adds one to either of them, the in-process
// cases return nothing, and wmain turns the totals into the last line and the exit code. A child
// started by runChild counts nothing here. It answers with printed text, which the parent then
// compares inside its own CHECK.
int g_passed = 0, g_failed = 0;

// A failed condition is printed and counted but does not leave the function, so later lines of a
// case still run and must cope with what failed before them. The do/while(0) wrapper makes the
// macro one statement that takes a semicolon, also inside an unbraced if.
#define CHECK(cond)                                                                                                    \
    do {                                                                                                               \
        if (cond) {                                                                                                    \
            ++g_passed;                                                                                                \
        } else {                                                                                                       \
            ++g_failed;                                                                                                \
            std::printf("FAIL %s:%d: %s\n", __FILE__, __LINE__, #cond);                                                \
        }                                                                                                              \
    } while (0)

std::string utf8(const std::wstring &w)
{
    return korva::host::win::utf8FromWide(w.c_str());
}

// Member order matters: channels is built from *sealer, so sealer must be declared, and thus
// constructed, first. Both receive the folder as a callable rather than as a fixed path.
struct Store {
    std::unique_ptr<Sealer> sealer = makePlatformSealer([] { return korva::baseFolder(); });
    SecretChannels channels{[] { return korva::baseFolder(); }, *sealer};

    ChannelReply call(const std::string &kind, const std::string &method, std::map<std::string, std::string> args)
    {
        // An empty value is reported as absent, just like a missing key, so {"value", ""} reaches
        // the handler as no value at all. The lambda refers to the local args and is valid only
        // during this call.
        ArgumentFn arg = [&](const char *key) -> std::optional<std::string> {
            auto it = args.find(key);
            if (it == args.end() || it->second.empty())
                return std::nullopt;
            return it->second;
        };
        if (kind == "mail")
            return channels.handleMail(method, arg);
        if (kind == "notes")
            return channels.handleNotes(method, arg);
        // Any kind other than "mail" or "notes" ends up at the sync channel, including a mistyped
        // one from the command line.
        return channels.handleSync(method, arg);
    }
};

fs::path base()
{
    return *korva::baseFolder();
}

std::vector<std::string> filesIn(const fs::path &dir)
{
    std::vector<std::string> out;
    std::error_code ec;
    // With the error_code overload a folder that cannot be opened gives an end iterator instead of
    // an exception, so a missing folder yields an empty list.
    for (const auto &e : fs::directory_iterator(dir, ec))
        out.push_back(e.path().filename().string());
    return out;
}

// Starts this same executable with the given arguments and returns what it printed on stdout and
// stderr together, without trailing line ends. The exit code is not looked at, so callers judge by
// the text alone.
std::string runChild(const std::wstring &args)
{
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring cmd = L"\"" + std::wstring(exe) + L"\" " + args;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    CreatePipe(&readEnd, &writeEnd, &sa, 0);
    // The security attributes made both pipe ends inheritable; the read end is taken back so that
    // the child receives only the end it writes to.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = writeEnd;
    si.hStdError = writeEnd;
    PROCESS_INFORMATION pi{};
    // CreateProcessW may modify its command line, hence the writable cmd.data() and not a literal.
    // Handle inheritance must be TRUE for the child to get the pipe.
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
        return "spawn failed";
    // The parent's copy of the write end has to go before reading starts. While it stays open the
    // pipe never reports its end, and the ReadFile loop would hang after the child exits.
    CloseHandle(writeEnd);
    std::string out;
    char buf[256];
    DWORD n = 0;
    // Output is drained before waiting for the process. In the reverse order, a child that filled
    // the pipe would block on its write while the parent waited for it to exit.
    while (ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0)
        out.append(buf, n);
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    CloseHandle(readEnd);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// Must run before any other case stores a mail secret, because it expects exactly one file in
// mail-secrets. The scratch folder therefore has to start out without any.
void roundTripAndBlob()
{
    Store s;
    const std::string email = "ayse@ornek.com";
    CHECK(s.call("mail", "write", {{"email", email}, {"secret", "birinci"}}).kind == ChannelReply::Kind::Null);
    CHECK(s.call("mail", "write", {{"email", email}, {"secret", "ikinci parola"}}).kind == ChannelReply::Kind::Null);
    const ChannelReply r = s.call("mail", "read", {{"email", email}});
    CHECK(r.kind == ChannelReply::Kind::String && r.text == "ikinci parola");

    const fs::path dir = base() / "Korva" / "mail-secrets";
    const auto files = filesIn(dir);
    // Two writes for one address leave one file, since the name is derived from the address alone
    // and the second write replaces the first.
    CHECK(files.size() == 1 && files[0] == files::sha256Hex(email) + ".bin");
    CHECK(files::sha256Hex("abc") == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // The file is the DPAPI blob alone, described as the host describes it.
    std::string blob = files::readFile(dir / files[0]);
    CHECK(blob.find("ikinci") == std::string::npos);
    DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE *>(blob.data())};
    DATA_BLOB out{};
    LPWSTR description = nullptr;
    // No entropy is passed, so this succeeds only if the value was sealed without any. Adding
    // entropy to the sealer would break this check and make already stored files unreadable.
    CHECK(CryptUnprotectData(&in, &description, nullptr, nullptr, nullptr, 0, &out));
    CHECK(description && std::wstring(description) == L"Korva secure value");
    CHECK(std::string(reinterpret_cast<char *>(out.pbData), out.cbData) == "ikinci parola");
    // CryptUnprotectData allocates both the data and the description, and the caller releases them
    // with LocalFree.
    LocalFree(out.pbData);
    LocalFree(description);

    CHECK(s.call("mail", "delete", {{"email", email}}).flag);
    // Deleting a secret that is already gone still reports true.
    CHECK(s.call("mail", "delete", {{"email", email}}).flag);
    CHECK(s.call("mail", "read", {{"email", email}}).kind == ChannelReply::Kind::Null);
}

void acrossProcesses()
{
    // The inner quotes keep the text with its space in one argument, argv[3] of the child. The
    // value thus passes through the command line, UTF-8 conversion and the store before another
    // process reads it back.
    CHECK(runChild(L"write notes \"s\x00fcre\x00e7 aras\x0131\"") == "ok");
    CHECK(runChild(L"read notes") == "value:" + utf8(L"s\x00fcre\x00e7 aras\x0131"));
    Store s;
    const ChannelReply r = s.call("notes", "read", {});
    CHECK(r.kind == ChannelReply::Kind::String && r.text == utf8(L"s\x00fcre\x00e7 aras\x0131"));
}

void migrateLegacy()
{
    Store s;
    const std::string email = "eski@posta.com";
    // With nothing to migrate the answer is false, and no empty file may be left behind.
    CHECK(s.call("mail", "migrateLegacy", {{"email", email}}).flag == false);
    CHECK(!fs::exists(base() / "Korva" / "mail-secrets" / (files::sha256Hex(email) + ".bin")));

    const fs::path legacyDir = base() / "KorvaPost" / "credentials";
    fs::create_directories(legacyDir);
    auto blob = s.sealer->protect("eski-parola");
    CHECK(blob && files::atomicReplace(legacyDir / (files::sha256Hex(email) + ".bin"), *blob));
    CHECK(s.call("mail", "migrateLegacy", {{"email", email}}).flag);
    CHECK(s.call("mail", "read", {{"email", email}}).text == "eski-parola");
    // Migration copies: the legacy file must remain, byte for byte.
    CHECK(files::readFile(legacyDir / (files::sha256Hex(email) + ".bin")) == *blob);

    CHECK(s.call("mail", "write", {{"email", email}, {"secret", "yeni"}}).kind == ChannelReply::Kind::Null);
    // The flag is true again although nothing is taken over: a current secret wins, so "yeni" must
    // survive a second migration.
    CHECK(s.call("mail", "migrateLegacy", {{"email", email}}).flag);
    CHECK(s.call("mail", "read", {{"email", email}}).text == "yeni");
}

void argumentRules()
{
    Store s;
    // The email is checked before the method name, so an unknown method without an address gives
    // invalid_email, and only with one NotImplemented.
    CHECK(s.call("mail", "whatever", {}).code == "invalid_email");
    CHECK(s.call("mail", "whatever", {{"email", "a@b.c"}}).kind == ChannelReply::Kind::NotImplemented);
    CHECK(s.call("mail", "write", {{"email", "a@b.c"}}).code == "invalid_secret");
    CHECK(s.call("sync", "write", {{"value", ""}}).code == "invalid_value");
    // Holds only while no earlier case has written a sync value, so this case must stay ahead of
    // damagedBlobReadsAsNothing.
    CHECK(!fs::exists(base() / "Korva" / "sync-device.bin"));
}

void damagedBlobReadsAsNothing()
{
    Store s;
    CHECK(s.call("sync", "write", {{"value", "{\"a\":1}"}}).kind == ChannelReply::Kind::Null);
    const fs::path path = base() / "Korva" / "sync-device.bin";
    std::string blob = files::readFile(path);
    // Flips a single bit near the end of the blob. The read must then answer Null, as for a value
    // never stored, and not an error.
    blob[blob.size() - 5] ^= 0x20;
    CHECK(files::atomicReplace(path, blob));
    CHECK(s.call("sync", "read", {}).kind == ChannelReply::Kind::Null);
    for (const auto &name : filesIn(base() / "Korva"))
        CHECK(name.find(".tmp") == std::string::npos);
}

void missingBaseFolder()
{
    // Copied into a wstring because the pointer from _wgetenv may not outlive the change on the
    // next line.
    const std::wstring saved = _wgetenv(L"LOCALAPPDATA");
    // An empty value removes the variable. Without a base folder reads give Null and migration
    // gives false, while a write has to report secure_storage so that the loss is noticed.
    _wputenv_s(L"LOCALAPPDATA", L"");
    Store s;
    CHECK(s.call("notes", "read", {}).kind == ChannelReply::Kind::Null);
    CHECK(s.call("notes", "write", {{"secret", "x"}}).code == "secure_storage");
    CHECK(s.call("mail", "migrateLegacy", {{"email", "a@b.c"}}).flag == false);
    _wputenv_s(L"LOCALAPPDATA", saved.c_str());
}

void argumentConversion()
{
    using korva::host::win::utf8FromWide;
    CHECK(utf8FromWide(L"\x011f\x00fc\x015f") == "\xc4\x9f\xc3\xbc\xc5\x9f");
    const wchar_t lone[] = {L'a', 0xD800, L'b', 0};
    // One unpaired surrogate empties the whole result; the valid letters around it are not kept.
    CHECK(utf8FromWide(lone).empty());
    const wchar_t pair[] = {0xD83D, 0xDD11, 0};
    // The pair D83D DD11 combines to U+1F511, which takes four bytes in UTF-8.
    CHECK(utf8FromWide(pair) == "\xf0\x9f\x94\x91");
    const std::wstring longText(40000, L'x');
    // Overlong input is cut, not rejected: 40000 letters of one byte each come back as 32767.
    CHECK(utf8FromWide(longText.c_str()).size() == 32767);
    CHECK(utf8FromWide(L"").empty());
}

void titleBarOnARealWindow()
{
    HWND w = CreateWindowExW(0, L"STATIC", L"Korva", WS_OVERLAPPEDWINDOW, 10, 10, 100, 100, nullptr, nullptr,
                             GetModuleHandleW(nullptr), nullptr);
    // Without a display driver Wine cannot create the window; the call must not fail either way.
    if (w) {
        korva::host::win::applyTitleBarTheme(w);
        DestroyWindow(w);
    }
}

int childMain(int argc, wchar_t **argv)
{
    Store s;
    const std::string op = utf8(argv[1]), kind = argc > 2 ? utf8(argv[2]) : "";
    if (op == "theme") {
        const auto v = korva::host::win::appsUseLightTheme();
        std::printf("%s\n", v ? std::to_string(*v).c_str() : "none");
        return 0;
    }
    std::map<std::string, std::string> args;
    if (op == "write") {
        // The value comes before the address: "write mail VALUE EMAIL" fills argv[3] and argv[4],
        // whereas "read mail EMAIL" has the address in argv[3].
        args[kind == "sync" ? "value" : "secret"] = argc > 3 ? utf8(argv[3]) : "";
        if (kind == "mail" && argc > 4)
            args["email"] = utf8(argv[4]);
    } else if (kind == "mail" && argc > 3) {
        args["email"] = utf8(argv[3]);
    }
    const ChannelReply r = s.call(kind, op, args);
    switch (r.kind) {
    case ChannelReply::Kind::String:
        std::printf("value:%s\n", r.text.c_str());
        break;
    case ChannelReply::Kind::Null:
        // The same Null reply means success for a write and "nothing stored" for a read, so the
        // operation decides the word.
        std::printf(op == "write" ? "ok\n" : "null\n");
        break;
    case ChannelReply::Kind::Error:
        std::printf("error %s\n", r.code.c_str());
        return 1;
    default:
        std::printf("other\n");
        return 1;
    }
    return 0;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    // Wine sets LOCALAPPDATA from the prefix's profile at start; the driver passes the scratch folder apart.
    if (const wchar_t *scratch = _wgetenv(L"KORVA_TEST_LOCALAPPDATA"); scratch && *scratch) {
        // The copy is needed because scratch points into the environment that the next line
        // changes.
        const std::wstring folder = scratch;
        _wputenv_s(L"LOCALAPPDATA", folder.c_str());
        // The C runtime and Win32 each have their own view of the environment; setting both makes
        // every reader, and every child process, see the scratch folder.
        SetEnvironmentVariableW(L"LOCALAPPDATA", folder.c_str());
    }
    if (argc > 1)
        return childMain(argc, argv);
    if (!korva::baseFolder()) {
        std::printf("LOCALAPPDATA must point at a scratch folder\n0 passed, 1 failed\n");
        return 1;
    }
    // The list order is part of the tests, since all cases share one scratch folder and some
    // expect files not to exist yet.
    for (auto test : {roundTripAndBlob, acrossProcesses, migrateLegacy, argumentRules, damagedBlobReadsAsNothing,
                      missingBaseFolder, argumentConversion, titleBarOnARealWindow})
        test();
    std::printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}
