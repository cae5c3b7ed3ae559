// libcurl is loaded on first use instead of at start-up: linking it directly
// makes the dynamic loader map some thirty libraries (TLS, LDAP, Kerberos,
// SSH ...) for every run, which costs more than everything else `oakhollow
// --version` does. These definitions satisfy the link and forward each call
// to the real library, opened with dlopen the first time any is used.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

namespace {

void* library() {
    static void* handle = [] {
        void* h = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!h) h = ::dlopen("libcurl.so", RTLD_NOW | RTLD_LOCAL);
        return h;
    }();
    return handle;
}

template <typename Fn>
Fn resolve(const char* name) {
    void* h = library();
    return h ? reinterpret_cast<Fn>(::dlsym(h, name)) : nullptr;
}

#define OAK_CURL_FN(type, name) static const auto real = resolve<type>(#name)

}  // namespace

// These definitions must keep libcurl's own signatures, whose last named
// parameter before "..." is an enum; clang calls va_start on such a
// parameter undefined, but the enums are int-sized and every ABI we build
// for passes them unchanged.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

CURLcode curl_global_init(long flags) {
    OAK_CURL_FN(CURLcode(*)(long), curl_global_init);
    return real ? real(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
    OAK_CURL_FN(CURL * (*)(void), curl_easy_init);
    return real ? real() : nullptr;
}

CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
    OAK_CURL_FN(CURLcode(*)(CURL*, CURLoption, ...), curl_easy_setopt);
    if (!real) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, option);
    CURLcode rc;
    // The option number says which type the one argument has.
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        rc = real(curl, option, va_arg(ap, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        rc = real(curl, option, va_arg(ap, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        rc = real(curl, option, va_arg(ap, void (*)(void)));
    } else if (option < CURLOPTTYPE_BLOB) {
        rc = real(curl, option, va_arg(ap, curl_off_t));
    } else {
        rc = real(curl, option, va_arg(ap, void*));
    }
    va_end(ap);
    return rc;
}

CURLcode curl_easy_perform(CURL* curl) {
    OAK_CURL_FN(CURLcode(*)(CURL*), curl_easy_perform);
    return real ? real(curl) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* curl) {
    OAK_CURL_FN(void (*)(CURL*), curl_easy_cleanup);
    if (real) real(curl);
}

void curl_easy_reset(CURL* curl) {
    OAK_CURL_FN(void (*)(CURL*), curl_easy_reset);
    if (real) real(curl);
}

CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
    OAK_CURL_FN(CURLcode(*)(CURL*, CURLINFO, ...), curl_easy_getinfo);
    if (!real) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, info);
    void* out = va_arg(ap, void*);
    va_end(ap);
    return real(curl, info, out);
}

const char* curl_easy_strerror(CURLcode code) {
    OAK_CURL_FN(const char* (*)(CURLcode), curl_easy_strerror);
    return real ? real(code) : "libcurl could not be loaded";
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
    OAK_CURL_FN(struct curl_slist * (*)(struct curl_slist*, const char*), curl_slist_append);
    return real ? real(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
    OAK_CURL_FN(void (*)(struct curl_slist*), curl_slist_free_all);
    if (real) real(list);
}

void curl_free(void* p) {
    OAK_CURL_FN(void (*)(void*), curl_free);
    if (real) real(p);
}

curl_mime* curl_mime_init(CURL* easy) {
    OAK_CURL_FN(curl_mime * (*)(CURL*), curl_mime_init);
    return real ? real(easy) : nullptr;
}

void curl_mime_free(curl_mime* mime) {
    OAK_CURL_FN(void (*)(curl_mime*), curl_mime_free);
    if (real) real(mime);
}

curl_mimepart* curl_mime_addpart(curl_mime* mime) {
    OAK_CURL_FN(curl_mimepart * (*)(curl_mime*), curl_mime_addpart);
    return real ? real(mime) : nullptr;
}

CURLcode curl_mime_name(curl_mimepart* part, const char* name) {
    OAK_CURL_FN(CURLcode(*)(curl_mimepart*, const char*), curl_mime_name);
    return real ? real(part, name) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_filename(curl_mimepart* part, const char* filename) {
    OAK_CURL_FN(CURLcode(*)(curl_mimepart*, const char*), curl_mime_filename);
    return real ? real(part, filename) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_type(curl_mimepart* part, const char* mimetype) {
    OAK_CURL_FN(CURLcode(*)(curl_mimepart*, const char*), curl_mime_type);
    return real ? real(part, mimetype) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_data(curl_mimepart* part, const char* data, size_t datasize) {
    OAK_CURL_FN(CURLcode(*)(curl_mimepart*, const char*, size_t), curl_mime_data);
    return real ? real(part, data, datasize) : CURLE_FAILED_INIT;
}

CURLU* curl_url(void) {
    OAK_CURL_FN(CURLU * (*)(void), curl_url);
    return real ? real() : nullptr;
}

void curl_url_cleanup(CURLU* handle) {
    OAK_CURL_FN(void (*)(CURLU*), curl_url_cleanup);
    if (real) real(handle);
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
    OAK_CURL_FN(CURLUcode(*)(CURLU*, CURLUPart, const char*, unsigned int), curl_url_set);
    return real ? real(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
    OAK_CURL_FN(CURLUcode(*)(CURLU*, CURLUPart, char**, unsigned int), curl_url_get);
    return real ? real(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"

#if defined(__clang__)
#pragma clang diagnostic pop
#endif
