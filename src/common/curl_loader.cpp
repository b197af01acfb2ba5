// The curl_* functions the agent calls, defined here with libcurl's own C signatures. Each forwards to
// libcurl.so.4, opened with dlopen on the first call. Without libcurl every function fails the way
// libcurl reports a failed start (NULL handle, CURLE_FAILED_INIT), and curl_easy_strerror returns the
// loader's reason, so callers' error texts say why.
#ifndef CURL_DISABLE_TYPECHECK
#define CURL_DISABLE_TYPECHECK  // curl_easy_setopt and curl_easy_getinfo must stay plain functions here
#endif
#include "common/curl_loader.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

namespace {

// One list drives both the pointer fields of Api and the dlsym lookups in load, so the two cannot
// drift apart. A name added here also needs its own forwarding definition below, and a libcurl
// without that symbol then fails to load as a whole.
#define VYN_CURL_FUNCTIONS(X)   \
    X(curl_global_init)         \
    X(curl_easy_init)           \
    X(curl_easy_cleanup)        \
    X(curl_easy_setopt)         \
    X(curl_easy_getinfo)        \
    X(curl_easy_strerror)       \
    X(curl_slist_append)        \
    X(curl_slist_free_all)      \
    X(curl_url)                 \
    X(curl_url_set)             \
    X(curl_url_get)             \
    X(curl_url_cleanup)         \
    X(curl_free)                \
    X(curl_multi_init)          \
    X(curl_multi_add_handle)    \
    X(curl_multi_remove_handle) \
    X(curl_multi_perform)       \
    X(curl_multi_poll)          \
    X(curl_multi_wakeup)        \
    X(curl_multi_fdset)         \
    X(curl_multi_info_read)     \
    X(curl_multi_cleanup)

// Each pointer takes its type from the curl header's declaration. The :: makes decltype look at
// the global function rather than at the field of the same name being declared.
struct Api {
#define VYN_CURL_POINTER(name) decltype(&::name) name = nullptr;
    VYN_CURL_FUNCTIONS(VYN_CURL_POINTER)
#undef VYN_CURL_POINTER
};

// Filled once by load and only read afterwards, so callers share it without a lock.
struct Library {
    Api api;
    bool loaded = false;
    std::string error;  // "libcurl could not be loaded: ..." when not loaded
};

// Copies the text at once, since a later dl call may overwrite it. dlerror also clears what it
// returns and gives NULL when nothing is pending, which std::string must not be built from.
std::string dl_reason() {
    const char* reason = dlerror();
    return reason ? reason : "unknown error";
}

// All or nothing: either every listed symbol is found and the table is published, or `error` is
// set and `loaded` stays false.
void load(Library& lib) {
    const std::string lead = "libcurl could not be loaded: ";
    // Drops a message left by an earlier dl call.
    dlerror();
    // RTLD_LOCAL keeps libcurl's symbols from resolving anything else in the process.
    void* handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        lib.error = lead + dl_reason();
        return;
    }
    // Filled locally first, so a lookup that fails halfway leaves lib.api all null.
    Api api;
// Looking up through `handle` finds libcurl's function, not the one of the same name defined in
// this file. The reason is read before dlclose, which may replace it.
#define VYN_CURL_RESOLVE(name)                                            \
    api.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name)); \
    if (!api.name) {                                                      \
        lib.error = lead + dl_reason();                                   \
        dlclose(handle);                                                  \
        return;                                                           \
    }
    VYN_CURL_FUNCTIONS(VYN_CURL_RESOLVE)
#undef VYN_CURL_RESOLVE
    lib.api = api;
    // The handle is not closed on success: the pointers are valid only while the library stays
    // mapped.
    lib.loaded = true;
}

// Threads that arrive during the first load wait for it. A failed load returns normally and so
// uses up the flag too: later calls get the same error without another dlopen.
const Library& library() {
    static Library lib;
    static std::once_flag once;
    std::call_once(once, [] { load(lib); });
    return lib;
}

// nullptr when libcurl cannot be loaded.
const Api* api() {
    const Library& lib = library();
    return lib.loaded ? &lib.api : nullptr;
}

}  // namespace

namespace vyn::curl {

std::optional<std::string> load_error() {
    const Library& lib = library();
    if (lib.loaded) return std::nullopt;
    return lib.error;
}

}  // namespace vyn::curl

extern "C" {

CURLcode curl_global_init(long flags) {
    const Api* a = api();
    return a ? a->curl_global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
    const Api* a = api();
    return a ? a->curl_easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* curl) {
    if (const Api* a = api()) a->curl_easy_cleanup(curl);
}

// libcurl reads the one value by the option's type class; it is read and passed on the same way.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
    const Api* a = api();
    // Returns before va_start, so there is no va_end to owe.
    if (!a) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    CURLcode rc;
    // Option numbers are grouped by type in steps of 10000: CURLOPT_TIMEOUT (13) is read as a
    // long, CURLOPT_URL (10002) as a pointer, CURLOPT_WRITEFUNCTION (20011) as a function pointer.
    // The caller must pass exactly that type; a plain int for a long option is undefined
    // behaviour.
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        rc = a->curl_easy_setopt(curl, option, va_arg(args, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        rc = a->curl_easy_setopt(curl, option, va_arg(args, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        rc = a->curl_easy_setopt(curl, option, va_arg(args, void (*)(void)));
    } else if (option < CURLOPTTYPE_BLOB) {
        // Kept apart from long, which is narrower than curl_off_t on 32-bit platforms.
        rc = a->curl_easy_setopt(curl, option, va_arg(args, curl_off_t));
    } else if (option < CURLOPTTYPE_BLOB + 10000) {
        rc = a->curl_easy_setopt(curl, option, va_arg(args, struct curl_blob*));
    } else {
        // The value's type is unknown here, so it is not read at all.
        rc = CURLE_UNKNOWN_OPTION;
    }
    va_end(args);
    return rc;
}

// Every CURLINFO type (string, long, double, slist, socket, off_t) is answered through a pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
    const Api* a = api();
    if (!a) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    // `info` goes on unchanged and tells libcurl what the pointer refers to.
    void* out = va_arg(args, void*);
    va_end(args);
    return a->curl_easy_getinfo(curl, info, out);
}

// Without libcurl the code is ignored. The text belongs to the static Library, so it outlives the
// call and the caller must not free it.
const char* curl_easy_strerror(CURLcode code) {
    const Api* a = api();
    return a ? a->curl_easy_strerror(code) : library().error.c_str();
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* data) {
    const Api* a = api();
    return a ? a->curl_slist_append(list, data) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
    if (const Api* a = api()) a->curl_slist_free_all(list);
}

CURLU* curl_url(void) {
    const Api* a = api();
    return a ? a->curl_url() : nullptr;
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
    const Api* a = api();
    return a ? a->curl_url_set(handle, what, part, flags) : CURLUE_BAD_HANDLE;
}

// Without libcurl `*part` is left unwritten, so callers must check the result before using it.
CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
    const Api* a = api();
    return a ? a->curl_url_get(handle, what, part, flags) : CURLUE_BAD_HANDLE;
}

void curl_url_cleanup(CURLU* handle) {
    if (const Api* a = api()) a->curl_url_cleanup(handle);
}

// Strings from curl_url_get must come back through here, to be released by the library that
// allocated them.
void curl_free(void* p) {
    if (const Api* a = api()) a->curl_free(p);
}

CURLM* curl_multi_init(void) {
    const Api* a = api();
    return a ? a->curl_multi_init() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
    const Api* a = api();
    return a ? a->curl_multi_add_handle(multi, curl) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) {
    const Api* a = api();
    return a ? a->curl_multi_remove_handle(multi, curl) : CURLM_BAD_HANDLE;
}

// `*running` is not written when libcurl is absent; only the result tells.
CURLMcode curl_multi_perform(CURLM* multi, int* running) {
    const Api* a = api();
    return a ? a->curl_multi_perform(multi, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms,
                          int* numfds) {
    const Api* a = api();
    return a ? a->curl_multi_poll(multi, extra_fds, extra_nfds, timeout_ms, numfds) : CURLM_BAD_HANDLE;
}

// Meant to be called from another thread while curl_multi_poll waits, as a stop callback does.
CURLMcode curl_multi_wakeup(CURLM* multi) {
    const Api* a = api();
    return a ? a->curl_multi_wakeup(multi) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_fdset(CURLM* multi, fd_set* read_fds, fd_set* write_fds, fd_set* exc_fds, int* max_fd) {
    const Api* a = api();
    return a ? a->curl_multi_fdset(multi, read_fds, write_fds, exc_fds, max_fd) : CURLM_BAD_HANDLE;
}

// NULL also means that no message is left, so a loop draining the queue simply ends without
// libcurl.
CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
    const Api* a = api();
    return a ? a->curl_multi_info_read(multi, queued) : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
    const Api* a = api();
    return a ? a->curl_multi_cleanup(multi) : CURLM_BAD_HANDLE;
}

}  // extern "C"
