#pragma once
// What one process remembers of the cached texts it has verified, so that a cache hit does not
// hash its whole text again: for each content file read (or written) and verified, the inode and
// the digest of its bytes.
//
// A remembered digest is used only for a read that the kernel proves unchanged. Before the first
// byte of a content file is read, its inode is watched with inotify (through the opened
// descriptor, so the watch is on the very inode read); the kernel queues a change of the inode
// (written, truncated, its metadata or links changed, removed, renamed) during the changing call
// itself, whatever the clock says, so a change made before a read ends is in the queue when the
// queue is drained after the read. A digest is served only when no change was queued for the
// inode between the watch that preceded its verification and the end of the current read, and
// when the inode's identity (device, inode, size, modification and change times) is the one
// recorded with the watch. Timestamps alone are never trusted: a change within the same clock
// tick leaves them as they were, which is why the queue decides. A queue overflow forgets
// everything. Content files on file systems whose changes may come from elsewhere (network and
// user space file systems), and processes where inotify or /proc is unavailable, are never
// remembered: every read is then verified in full, as a process without memory would. A forked
// child starts with no memory (it never reads its parent's queue).
//
// Not seen: writes through a shared memory mapping of a content file (the kernel reports none;
// nothing in Velt writes a cache file so).
//
// Thread-safety: one mutex guards the memory; reads of different threads may overlap.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

namespace velt::knowledge_cache {

// One read of an opened content file, from before its first byte is read until it is verified.
class text_read {
public:
    // `fd` is the opened file and `st` its fstat(2), taken before any byte is read.
    text_read(int fd, const struct ::stat& st);
    ~text_read();
    text_read(const text_read&) = delete;
    text_read& operator=(const text_read&) = delete;

    // Whether a digest verified earlier may prove this read (so the caller may read only the size
    // `st` gave, and must read on when no proof comes).
    bool recalled() const { return m_recalled; }
    // After the file was read: the digest of the bytes read when they are proven to be bytes
    // this process verified earlier; nullopt when the caller must verify them itself.
    std::optional<std::string> proven_digest();
    // After the caller verified the bytes read itself (digest, UTF-8, not blank): remembers their
    // digest for later reads, when no change was queued since the watch.
    void verified(std::string_view digest);

private:
    std::uint64_t m_serial = 0;  // 0: nothing can be proven for this read
    bool m_recalled = false;     // the watch holds a digest (from before this read, or now)
};

}  // namespace velt::knowledge_cache
