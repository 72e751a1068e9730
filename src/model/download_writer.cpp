/*
 * Moves received bytes from the receiving thread to a dedicated writer thread through a ring of
 * k_blocks fixed-size blocks. append fills the current block and queues it when full, hand_over
 * queues a partly filled one, and run writes queued blocks in order, hashes them and reports the
 * running byte count. The ring position, queue count, the closed and abandoned flags, the failure
 * and the digest are all shared under m_mutex, and m_changed wakes both sides. finish waits for
 * the hex SHA-256 or the first write failure; destruction abandons the queue and joins the thread.
 */
#include "model/download_writer.hpp"

#include <fcntl.h>

#include <algorithm>

#include "support/files.hpp"
#include "support/sha256.hpp"

namespace velt::model_manager {

namespace {

// The kernel starts writing back every step of this size, so the final fsync does not have to
// write the whole file at once. Only a hint: errors are left to the fsync that decides.
constexpr std::uint64_t k_writeback_step = 32 * 1024 * 1024;

}  // namespace

body_writer::body_writer(int fd, written_sink on_written)
    : m_fd(fd), m_on_written(std::move(on_written)), m_blocks(k_blocks) {
    // The thread starts last, after the members named above are set, because run reads them at
    // once.
    m_thread = std::thread([this] { run(); });
}

body_writer::~body_writer() {
    {
        std::lock_guard lock(m_mutex);
        // Set under the lock so a waiting run cannot miss it; run then returns without writing
        // blocks still queued.
        m_abandoned = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

std::optional<failure> body_writer::failed() const {
    std::lock_guard lock(m_mutex);
    return m_failure;
}

status body_writer::append(std::string_view piece, const std::stop_token& token, const failure& cancelled) {
    while (!piece.empty()) {
        if (!m_current) {
            std::unique_lock lock(m_mutex);
            // The stop-token wait returns the predicate's value, so false means a stop with no
            // free slot. A write failure takes precedence over cancellation.
            bool free = m_changed.wait(lock, token, [this] { return m_queued < k_blocks || m_failure; });
            if (m_failure) return *m_failure;
            if (!free) return cancelled;
            // The free slot follows the queued ones in ring order: with 4 slots, head 3 and 2
            // queued give (3 + 2) % 4 = slot 1.
            m_current = (m_head + m_queued) % k_blocks;
            block& fresh = m_blocks[*m_current];
            // Each slot's buffer is allocated once and reused; it is left uninitialised because
            // only the first size bytes are ever read.
            if (!fresh.bytes) fresh.bytes = std::make_unique_for_overwrite<char[]>(k_block_size);
            fresh.size = 0;
        }
        block& b = m_blocks[*m_current];
        // A piece longer than the room left spans blocks: with 10 bytes free, a 25-byte piece puts
        // 10 here, submits the block, and puts 15 in the next.
        std::size_t n = std::min(piece.size(), k_block_size - b.size);
        std::copy_n(piece.data(), n, b.bytes.get() + b.size);
        b.size += n;
        piece.remove_prefix(n);
        if (b.size == k_block_size) submit();
    }
    if (auto f = failed()) return *f;
    return {};
}

// Only the receiving thread touches m_current, so it is reset outside the lock; the count goes up
// under it.
void body_writer::submit() {
    {
        std::lock_guard lock(m_mutex);
        ++m_queued;
    }
    m_current.reset();
    m_changed.notify_all();
}

status body_writer::hand_over() {
    // Queues a partly filled block so each network round's bytes reach the writer; an empty
    // current block stays for reuse.
    if (m_current && m_blocks[*m_current].size > 0) submit();
    if (auto f = failed()) return *f;
    return {};
}

result<std::string> body_writer::finish() {
    if (auto s = hand_over(); !s) return s.error();
    std::unique_lock lock(m_mutex);
    m_closed = true;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return !m_digest.empty() || m_failure; });
    if (m_failure) return *m_failure;
    return m_digest;
}

void body_writer::run() {
    sha256::hasher hasher;
    std::uint64_t written = 0;
    std::uint64_t written_back = 0;
    for (;;) {
        std::size_t index = 0;
        {
            std::unique_lock lock(m_mutex);
            // Abandonment is checked first; a close with blocks still queued keeps writing them
            // before the digest is made.
            m_changed.wait(lock, [this] { return m_queued > 0 || m_closed || m_abandoned; });
            if (m_abandoned) return;
            if (m_queued == 0) {
                m_digest = hasher.finish_hex();
                m_changed.notify_all();
                return;
            }
            index = m_head;
        }
        // The block is the writer's until it is released below: the receiving thread fills
        // only blocks that were not handed over.
        const block& b = m_blocks[index];
        std::string_view bytes(b.bytes.get(), b.size);
        if (status s = files::write_all(m_fd, bytes); !s) {
            std::lock_guard lock(m_mutex);
            m_failure = s.error();
            m_changed.notify_all();
            return;
        }
        hasher.update(bytes);
        written += bytes.size();
        // Example: at 40 MiB written with nothing written back yet, the range from 0 to 40 MiB is
        // scheduled and written_back becomes 40 MiB.
        if (written - written_back >= k_writeback_step) {
            ::sync_file_range(m_fd, static_cast<off_t>(written_back), static_cast<off_t>(written - written_back),
                              SYNC_FILE_RANGE_WRITE);
            written_back = written;
        }
        {
            std::lock_guard lock(m_mutex);
            // The slot is released only after its write and hash, so append cannot refill a block
            // that is still being read.
            m_head = (m_head + 1) % k_blocks;
            --m_queued;
        }
        m_changed.notify_all();
        // Called outside the lock with the cumulative count; download.cpp's callback throttles its
        // events to one every 250 ms.
        if (m_on_written) m_on_written(written);
    }
}

}  // namespace velt::model_manager
