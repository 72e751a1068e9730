#pragma once
// The front-end assets compiled into the executable: exact asset path -> Brotli-compressed bytes,
// the script hashes for the security policy ('sha256-<base64>') and the per-page hash table.
// The table is generated at build time from dist/ (tools/asset_packer.cpp); it is read-only and
// safe to use from any thread.
//
// Lookup (`find`) never touches the file system: the exact path, then the path with ".html"
// appended, then with "/index.html" appended, and finally "/index.html".

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace velt::shell::assets {

struct embedded_asset {
    std::string_view path;
    std::string_view mime;
    const unsigned char* data;  // Brotli stream
    std::size_t size;
    std::size_t original_size;
};

struct page_hashes {
    std::string_view page;
    std::span<const std::string_view> hashes;
};

struct asset_table {
    std::span<const embedded_asset> assets;
    std::span<const std::string_view> script_hashes;
    std::span<const page_hashes> pages;
};

// The table built into this executable.
const asset_table& embedded();

const embedded_asset* find(const asset_table& table, std::string_view path);

result<std::string> decompress(const embedded_asset& asset);

}  // namespace velt::shell::assets
