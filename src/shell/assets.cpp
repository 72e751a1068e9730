/*
 * Looks assets up in the embedded table by a linear scan and Brotli-decodes them into strings of
 * their recorded size. find falls back step by step and ends at /index.html, so it returns null
 * only when that page is absent too.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <string>

namespace velt::shell::assets {

namespace {

const embedded_asset* exact(const asset_table& table, std::string_view path) {
    for (const auto& asset : table.assets)
        if (asset.path == path) return &asset;
    return nullptr;
}

}  // namespace

const embedded_asset* find(const asset_table& table, std::string_view path) {
    if (auto* a = exact(table, path)) return a;
    std::string candidate(path);
    candidate += ".html";
    if (auto* a = exact(table, candidate)) return a;
    candidate.assign(path);
    // For "/docs/", the third try is "/docs/index.html", not "/docs//index.html".
    if (!candidate.empty() && candidate.back() == '/') candidate.pop_back();
    candidate += "/index.html";
    if (auto* a = exact(table, candidate)) return a;
    return exact(table, "/index.html");
}

result<std::string> decompress(const embedded_asset& asset) {
    std::string out(asset.original_size, '\0');
    std::size_t decoded = out.size();
    auto* dst = reinterpret_cast<std::uint8_t*>(out.data());
    // Output shorter than the recorded size counts as damage as well as a decoder failure.
    if (BrotliDecoderDecompress(asset.size, asset.data, &decoded, dst) != BROTLI_DECODER_RESULT_SUCCESS ||
        decoded != asset.original_size)
        return fail("damaged embedded asset " + std::string(asset.path));
    return out;
}

}  // namespace velt::shell::assets
