// The writing stage of a download: bytes reach the file and the digest in the order they were
// appended, across full and partly filled blocks and a ring that wraps; a failed write and a
// cancellation both free a receiver that waits for a block.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <future>

#include "model/download_writer.hpp"
#include "model_fixture.hpp"
#include "support/files.hpp"
#include "support/sha256.hpp"

namespace velt::model_manager {
namespace {

using namespace testing;
using namespace std::chrono_literals;

const failure k_cancelled = fail("cancelled");

// A pipe whose read end nobody reads: once its buffer is full, the writer's write blocks.
struct unread_pipe {
    files::unique_fd read_end;
    files::unique_fd write_end;
    unread_pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            read_end.reset(fds[0]);
            write_end.reset(fds[1]);
        }
    }
};

// More than the whole ring, so the receiver has to wait for a block.
const std::string k_more_than_the_ring = make_body(body_writer::k_block_size * (body_writer::k_blocks + 1), 3);

TEST(BodyWriter, WritesAndHashesEveryByteInOrder) {
    temp_dir dir;
    const fs::path path = dir.path() / "body.part";
    auto file = files::open(path, O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_TRUE(file.ok()) << file.message();

    // Pieces of many sizes, some handed over half-full, three times around the ring.
    const std::string body = make_body(body_writer::k_block_size * body_writer::k_blocks * 3 + 12345, 5);
    std::vector<std::uint64_t> counts;
    std::stop_source stop;
    {
        body_writer writer(file->get(), [&counts](std::uint64_t written) { counts.push_back(written); });
        const std::size_t sizes[] = {1, 16384, 700001, body_writer::k_block_size, 3 * body_writer::k_block_size + 7};
        std::size_t at = 0;
        for (std::size_t i = 0; at < body.size(); ++i) {
            std::size_t n = std::min(sizes[i % std::size(sizes)], body.size() - at);
            ASSERT_TRUE(writer.append(std::string_view(body).substr(at, n), stop.get_token(), k_cancelled).ok());
            at += n;
            if (i % 3 == 0) {
                ASSERT_TRUE(writer.hand_over().ok());
            }
        }
        auto digest = writer.finish();
        ASSERT_TRUE(digest.ok()) << digest.message();
        EXPECT_EQ(*digest, sha256::hex_of(body));
    }
    EXPECT_EQ(read_file(path), body);
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts.back(), body.size());
    EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
}

TEST(BodyWriter, AnEmptyBodyHasTheDigestOfNothing) {
    temp_dir dir;
    auto file = files::open(dir.path() / "empty.part", O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_TRUE(file.ok());
    body_writer writer(file->get(), {});
    EXPECT_EQ(writer.finish().value(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(BodyWriter, AFailedWriteIsReportedToTheReceiverAndToFinish) {
    auto full = files::open("/dev/full", O_WRONLY);
    ASSERT_TRUE(full.ok()) << full.message();
    body_writer writer(full->get(), {});
    std::stop_source stop;
    // The first block fails; the receiver learns it at the latest when it needs another block.
    status appended = writer.append(k_more_than_the_ring, stop.get_token(), k_cancelled);
    EXPECT_EQ(appended.message(), "No space left on device (os error 28)");
    EXPECT_EQ(writer.finish().message(), "No space left on device (os error 28)");
}

TEST(BodyWriter, AReceiverWaitingForABlockIsFreedByAFailureOrACancellation) {
    std::signal(SIGPIPE, SIG_IGN);  // the pipe's write fails with EPIPE instead
    struct row {
        std::string name;
        std::function<void(unread_pipe&, std::stop_source&)> release;
        std::string message;
    };
    const row cases[] = {
        {"the write fails", [](unread_pipe& p, std::stop_source&) { p.read_end.reset(); },
         "Broken pipe (os error 32)"},
        {"the token is cancelled", [](unread_pipe&, std::stop_source& s) { s.request_stop(); }, "cancelled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unread_pipe pipe;
        ASSERT_TRUE(pipe.write_end);
        std::stop_source stop;
        auto writer = std::make_unique<body_writer>(pipe.write_end.get(), body_writer::written_sink{});
        // The pipe takes far less than the ring: this append cannot end by itself.
        auto appended = std::async(std::launch::async, [&] {
            return writer->append(k_more_than_the_ring, stop.get_token(), k_cancelled);
        });
        c.release(pipe, stop);
        ASSERT_EQ(appended.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(appended.get().message(), c.message);
        pipe.read_end.reset();  // a write still blocked in the pipe fails, so the writer can end
        writer.reset();
    }
}

}  // namespace
}  // namespace velt::model_manager
