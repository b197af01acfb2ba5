// Owning handles for libcurl objects, and the callback that keeps libcurl off standard output.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>

namespace vyn::curl {

// A write or header callback that takes what it is given and keeps nothing. A handle without both
// callbacks writes what it receives to standard output, such as the lines of an FTP size request.
inline std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

}  // namespace vyn::curl
