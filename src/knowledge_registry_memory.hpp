#pragma once
// What one process remembers of the registry directories it has read, so that a registration does
// not read every record file again (a folder of N documents would cost N² reads).
//
// Nothing remembered is used unless it is proven current under the registry lock: the process
// watches each registry directory with inotify, which the kernel feeds synchronously on every
// change of an entry (written, truncated, its metadata changed, created, removed, renamed in or
// out), whatever the clock says, so a change made by another process before it released the lock
// is queued before this process takes the lock. Under the lock the queue is drained; every entry
// named in it is examined afresh, and anything the queue cannot vouch for (the directory itself
// changed or replaced, the queue overflowed, a record file with more than one link, a backup
// waiting for repair, any entry that fails to read) sends the call through the full read of every
// entry, exactly as a process without memory would, and that read is remembered only when it
// succeeds. Directories on file systems whose changes may come from elsewhere (network and user
// space file systems) and processes where inotify is unavailable always take the full read.
//
// Thread-safety: callers hold the registry lock of the directory; one mutex guards the memory of
// all directories. A forked child starts with no memory (it never reads its parent's queue).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>

#include "knowledge_registry.hpp"
#include "support/files.hpp"
#include "support/result.hpp"

namespace velt::knowledge_registry {

// Whether every change of a file on this file system passes through this kernel, so that inotify
// reports it (ext2/3/4, xfs, btrfs, tmpfs, f2fs; not network or user space file systems).
bool every_change_is_reported(const struct ::statfs& fs);

// One inotify instance of this process (non-blocking). A forked child never reads the instance it
// inherited, which would steal its parent's events: on its first use it closes its copy and opens
// its own. The instance's maker is known without a system call: it marks a page that the kernel
// gives a forked child zeroed (MADV_WIPEONFORK, whichever call made the child); where that advice
// is refused, the process id is compared instead.
class change_queue {
public:
    change_queue() = default;
    change_queue(const change_queue&) = delete;
    change_queue& operator=(const change_queue&) = delete;
    ~change_queue();

    // Whether this process has an instance. `on_new_instance` runs first whenever one is opened
    // in place of another process's: nothing watched through that one is watched any more.
    bool ready(const std::function<void()>& on_new_instance);
    int fd() const { return m_fd.get(); }
    // Hands every queued event to `event`, in order, until the queue is empty; `lost` runs when
    // events may have been lost (the queue overflowed, or a read failed).
    void drain(const std::function<void(const struct inotify_event&)>& event, const std::function<void()>& lost);

private:
    bool made_here() const;
    void claim();

    volatile unsigned char* m_mark = nullptr;  // a page wiped in a forked child; non-zero here
    pid_t m_owner = 0;                         // when there is no such page
    files::unique_fd m_fd;
};

// The records of one registry directory, by documentId (byte order) and by document.
class record_set {
public:
    void put(const std::string& file_name, document_record record);
    void drop(const std::string& file_name);
    const std::map<std::string, document_record>& by_id() const { return m_by_id; }
    // The first record (documentId order) of the document (sourceId, originalPath), or null.
    const document_record* find(std::string_view source_id, std::string_view original_path) const;

private:
    std::map<std::string, document_record> m_by_id;
    std::map<std::string, std::string> m_id_of_file;
    std::map<std::pair<std::string, std::string>, std::set<std::string>, std::less<>> m_ids_of_document;
};

// One entry as the read phase sees it: a record, or nothing (skipped or gone). `stable` is false
// for a record file that another link could change unseen (more than one hard link);
// `needs_repair` is true for a backup, which only the full read (its repair phase) may handle.
struct entry_reading {
    std::optional<document_record> record;
    bool stable = true;
    bool needs_repair = false;
};

struct registry_reader {
    // The repair phase and then the read of every entry, in the directory's order: the record of
    // each record file by file name, and the names of the entries that cannot be trusted to stay.
    std::function<result<std::pair<std::vector<std::pair<std::string, document_record>>, std::set<std::string>>>()> full;
    // One named entry afresh (its read-phase outcome, or a failure).
    std::function<result<entry_reading>(const std::string& name)> one;
    // Whether the read phase ever takes a record from, or repairs, an entry of this name; a change
    // to any other entry (the lock file, a staging file) cannot change what is read.
    std::function<bool(const std::string& name)> relevant;
};

// One read of a binding file under the registry lock. A binding is written once, but another
// process or a person may remove, replace, rewrite or damage its file at any time; what this
// process read from an inode is served again only when the file's metadata, taken under the lock
// without following a link, is the identity (device, inode, size, modification and change times)
// recorded just after the inode was watched, and the kernel has queued no change of the inode
// since. Otherwise the file is read afresh, watched before its first byte is read, and what it
// gave is remembered only when no change was queued by the end of that read. Files on file
// systems whose changes may come from elsewhere, and processes without inotify or /proc, always
// read the file. A forked child starts with no memory.
class binding_read {
public:
    // `st` is the file's lstat(2), taken under the lock.
    explicit binding_read(const struct ::stat& st) : m_st(st) {}
    ~binding_read();
    binding_read(const binding_read&) = delete;
    binding_read& operator=(const binding_read&) = delete;

    // The binding read from this very inode earlier, proven unchanged since.
    std::optional<knowledge_folder_binding> recalled();
    // Before the first byte is read from `fd`, the file opened afresh.
    void watch(int fd);
    // After the bytes read gave `binding` (parsed and coherent).
    void read(const knowledge_folder_binding& binding);

private:
    struct ::stat m_st;
    std::uint64_t m_serial = 0;  // the watch placed by `watch`, 0 when none
};

// Whether two metadata snapshots name the same inode with the same size and times.
bool same_identity(const struct ::stat& a, const struct ::stat& b);

// Under the registry lock: `use` gets the directory's records, proven current; none when the
// directory cannot be examined (it does not exist yet).
status with_current_records(const std::filesystem::path& dir, const registry_reader& reader,
                            const std::function<void(const record_set&)>& use);

}  // namespace velt::knowledge_registry
