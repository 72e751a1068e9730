#pragma once
// Owners of libcurl's handles: each frees its handle with libcurl's matching call when it goes out
// of scope. The one way this code holds an easy, multi, URL or header-list handle, or a string
// libcurl allocated.

#include <memory>

#include <curl/curl.h>

namespace velt::curl {

namespace detail {
struct easy_cleanup {
    void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
struct multi_cleanup {
    void operator()(CURLM* h) const noexcept { curl_multi_cleanup(h); }
};
struct url_cleanup {
    void operator()(CURLU* h) const noexcept { curl_url_cleanup(h); }
};
struct slist_free {
    void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
struct text_free {
    void operator()(char* p) const noexcept { curl_free(p); }
};
}  // namespace detail

using easy_handle = std::unique_ptr<CURL, detail::easy_cleanup>;
using multi_handle = std::unique_ptr<CURLM, detail::multi_cleanup>;
using url_handle = std::unique_ptr<CURLU, detail::url_cleanup>;
using header_list = std::unique_ptr<curl_slist, detail::slist_free>;
using text = std::unique_ptr<char, detail::text_free>;

}  // namespace velt::curl
