#pragma once
// The writing stage of a model download: a thread of its own writes the body to the partial file
// and feeds the same bytes to SHA-256, in the order they arrived, so the thread that receives from
// the network only copies each piece into a block.
//
//   body_writer writer(fd, on_written);        // starts the thread
//   writer.append(piece, token) ...            // receiving thread, for each piece of the body
//   writer.hand_over()                         // receiving thread, before it waits for the network
//   auto digest = writer.finish();             // everything written and hashed, or the first failure
//
// Blocks: k_blocks buffers of k_block_size bytes each, used in a ring. `append` fills the current
// block and hands it over when it is full; when every block waits for the writer it blocks until
// one is free, the writer fails or `token` is cancelled. Memory stays bounded whatever the speed of
// the network and the disk.
//
// Failures: the first failed write ends the thread; `append`, `hand_over` and `finish` then return
// its text. The writer never reads the file back: the digest is the one of the bytes as written.
//
// Thread-safety: `append`, `hand_over` and `finish` belong to one receiving thread. `on_written`
// runs on the writer thread after each written block with the count of bytes written so far; its
// calls never overlap. The destructor abandons what was not written yet and joins the thread.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/result.hpp"

namespace velt::model_manager {

class body_writer {
public:
    static constexpr std::size_t k_block_size = 1 << 20;
    static constexpr std::size_t k_blocks = 8;

    using written_sink = std::function<void(std::uint64_t written)>;

    // `fd` stays owned by the caller and open until this object is destroyed.
    body_writer(int fd, written_sink on_written);
    ~body_writer();
    body_writer(const body_writer&) = delete;
    body_writer& operator=(const body_writer&) = delete;

    // Copies `piece` into the blocks. Fails with the writer's failure, or with `cancelled` when
    // `token` is cancelled while no block is free.
    status append(std::string_view piece, const std::stop_token& token, const failure& cancelled);
    // Hands a partly filled block to the writer, so that bytes never wait for more bytes. Never
    // waits; fails with the writer's failure.
    status hand_over();
    // Hands over the last block and waits until every block is written; the SHA-256 of all the
    // bytes as 64 lower-case hexadecimal digits, or the first failure.
    result<std::string> finish();

private:
    struct block {
        std::unique_ptr<char[]> bytes;  // allocated when first filled
        std::size_t size = 0;
    };

    void run();
    void submit();  // receiving thread: the current block goes to the writer
    std::optional<failure> failed() const;

    int m_fd;
    written_sink m_on_written;
    std::vector<block> m_blocks;

    // Receiving thread only.
    std::optional<std::size_t> m_current;  // index of the block being filled

    mutable std::mutex m_mutex;
    std::condition_variable_any m_changed;
    std::size_t m_head = 0;    // oldest block handed over
    std::size_t m_queued = 0;  // blocks handed over and not written yet
    bool m_closed = false;     // no more blocks will come
    bool m_abandoned = false;  // stop without writing the rest
    std::optional<failure> m_failure;
    std::string m_digest;

    std::thread m_thread;  // last: started when everything above exists
};

}  // namespace velt::model_manager
