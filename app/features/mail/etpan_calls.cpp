/*
 * Opens the libetpan shared library and fills the address table behind calls(). The define must
 * precede the header, or its macros would rewrite the member names in load().
 */
#define KORVA_ETPAN_TABLE
#include "app/features/mail/etpan_calls.h"

#if defined(KORVA_ETPAN_SONAME)

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

namespace korva::mail::etpan {

namespace {

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "korva: posta kitaplığı yüklenemedi (%s): %s\n", KORVA_ETPAN_SONAME, what);
    std::abort();
}

Calls load()
{
    void *library = dlopen(KORVA_ETPAN_SONAME, RTLD_NOW | RTLD_LOCAL);
    // Failure aborts here, so callers never see a partly filled table.
    if (!library)
        fail(dlerror());
    Calls calls{};
#define KORVA_ETPAN_RESOLVE(name)                                                                                      \
    calls.name = reinterpret_cast<decltype(calls.name)>(dlsym(library, #name));                                        \
    if (!calls.name)                                                                                                   \
        fail(#name);
    KORVA_ETPAN_FUNCTIONS(KORVA_ETPAN_RESOLVE)
#undef KORVA_ETPAN_RESOLVE
    return calls;
}

} // namespace

const Calls &calls()
{
    // The static is initialised once even when several threads make the first call together; the
    // others wait.
    static const Calls table = load();
    return table;
}

} // namespace korva::mail::etpan

#endif
