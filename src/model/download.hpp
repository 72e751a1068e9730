#pragma once
// The download stage of a model installation: one HTTPS GET of the catalogue URL streamed into
// the partial file, hashed as it arrives, checked for length and digest, then renamed over the
// model file.
//
// The transfer runs on a libcurl multi handle polled on the calling thread. A stop callback on
// `token` wakes the poll, so a cancellation ends even a transfer that is waiting for a response
// head that never comes. HTTPS only, for the first request and for every redirect (at most
// k_max_redirects), with certificate and host verification always on; a connect time-out of
// k_connect_timeout_seconds, and a transfer that receives less than one byte a second for
// `options.stall_limit_seconds` ends with "Download interrotto: nessun dato ricevuto per N secondi".
//
// The status, the announced length, the free space and the size limit are checked, the partial
// file is created and the first event sent as soon as the head of the final response is complete
// (not an interim response, not a redirect that is followed), before any byte of its body is read.
// The calling thread then only receives and copies; a `body_writer` thread writes and hashes the
// bytes in order and sends the running "downloading" events.
//
// Events sent here: "downloading" (0, T) when the partial file was created, "downloading" (n, T)
// at most every 250 ms after a written block, "verifying" (N, T), "installed" (N, T). The caller
// removes the partial file and sends the final "error"/"cancelled" event on failure; by then the
// writer thread has ended.
//
// The verified partial file replaces the model file with one rename(2): at every moment the
// model path names the old file or the new one.

#include <filesystem>
#include <stop_token>

#include "model/manager_types.hpp"

namespace velt::model_manager {

status download_model_file(std::stop_token token, const std::filesystem::path& models_dir,
                           const std::filesystem::path& partial, const progress_sink& emit,
                           const std::filesystem::path& model_file, const model_catalogue_entry& entry,
                           const download_options& options);

// "Spazio insufficiente: disponibili X GiB, richiesti almeno Y GiB" with two decimals and a point,
// whatever the locale.
std::string insufficient_space_text(std::uint64_t available);

}  // namespace velt::model_manager
