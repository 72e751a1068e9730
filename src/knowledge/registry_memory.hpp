#pragma once
// What one process remembers of the registry directories it has read, so that a registration does
// not read every record file again (a folder of N documents would cost N² reads).
//
// Nothing remembered is used unless it is proven current under the registry lock: the process
// watches each registry directory with inotify, which the kernel feeds synchronously on every
// change of an entry (written, truncated, its metadata changed, created, removed, renamed in or
// out), whatever the clock says, so a change made by another process before it released the lock
// is queued before this process takes the lock. Each remembered record file is also an
// `inode_memory` mark: its inode watched through the descriptor it was read from, before its first
// byte, for every change and for every open (a write through a shared mapping queues no event, but
// the mapping needs a descriptor opened for writing, and no other open file could write the inode
// when the watch was placed: see `no_other_writer`), and its identity (device, inode, size,
// modification and change times) recorded with the watch. Under the lock both queues are drained,
// and the mount table is asked whether it changed (a mount over a record file changes what its
// name reads without an event); every entry named in the directory's queue, every record file whose
// inode reported a change or open, and, after a change of the mount table, every record file whose
// identity at its name is no longer the recorded one, is examined afresh: a call costs the changes
// since the last one, not the size of the registry. A record file that cannot be watched (the
// process's share of watches is spent, the kernel refuses one, or another open file may write it)
// is remembered by its identity alone, checked at its name on every call, and only once its change
// time is older than its read by more than a timestamp's granularity (until then a change could
// leave the identity as it was, and the file is read again on every call). Anything the queues
// cannot vouch for (the directory itself changed or replaced, a queue overflowed, a backup waiting
// for repair, any entry that fails to read) sends the call through the full read of every entry,
// exactly as a process without memory would, and that read is remembered only when it succeeds; a
// record file with more than one link is read again on every call. Directories on file systems
// whose changes may come from elsewhere (network and user space file systems) and processes where
// inotify is unavailable always take the full read.
//
// Watches: every program of the user draws from one kernel budget (`max_user_watches`); this
// process holds at most a quarter of it across all its instances (`watch_budget`), and a refused
// watch never costs one it holds.
//
// Thread-safety: callers hold the registry lock of the directory; one mutex guards the memory of
// all directories. A forked child starts with no memory (it never reads its parent's queue).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>

#include "knowledge/registry_types.hpp"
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
    // One named entry afresh (its read-phase outcome, or a failure); `before_read` gets a record
    // file's opened descriptor before its first byte is read.
    std::function<result<entry_reading>(const std::string& name, const std::function<void(int)>& before_read)> one;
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

// Every change of a file's bytes or of its inode; reading (access times) reports nothing.
inline constexpr std::uint32_t k_inode_change_mask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

// The inotify watches this process may hold across all its instances: a quarter of the user's
// `max_user_watches`, read once (a quarter of the kernel's smallest default when it cannot be
// read). Thread-safe.
class watch_budget {
public:
    static watch_budget& of_this_process();

    // One more watch; false when the share is spent.
    bool take();
    void give_back(std::size_t count = 1);
    std::size_t held() const { return m_held.load(); }
    std::size_t limit() const { return m_limit.load(); }
    // Test seam: a share of this size instead (nothing held is given up).
    void set_limit(std::size_t limit) { m_limit.store(limit); }

private:
    watch_budget();
    std::atomic<std::size_t> m_limit;
    std::atomic<std::size_t> m_held{0};
};

// Whether no other open file can write the inode of `fd` (opened for reading only), as far as the
// kernel's leases tell: a read lease is refused while any file is open on it for writing (a shared
// writable mapping keeps its file open). False when that cannot be known.
bool no_other_writer(int fd);

struct inode_memory_options {
    std::uint32_t mask = k_inode_change_mask;
    // Watch only inodes that no other open file can write (see `no_other_writer`).
    bool sole_writers = false;
    // Keep what `take_losses` hands over.
    bool report_losses = false;
};

// What a process remembers of files it read: at most one `V` per inode, each covered by a watch
// placed on the inode through the opened descriptor before its first byte was read, and the
// identity recorded just after the watch. A mark is found only while that identity is the
// file's, and survives `settled` only while the kernel has queued no event of the options' mask
// for the inode since its watch. Inodes on file systems whose changes may come from elsewhere,
// and processes without inotify or /proc, are never watched; every watch is taken from the
// process's `watch_budget`. A forked child starts with no marks. Callers hold `mutex`.
template <class V>
class inode_memory {
public:
    struct mark {
        struct ::stat identity {};
        std::uint64_t serial = 0;
        std::optional<V> value;  // none until the caller proved what it read
    };

    // The values of the marks forgotten because their inode reported an event, and whether
    // every mark was forgotten at once (a lost event, a new instance), since the last take.
    struct losses {
        std::vector<V> values;
        bool all = false;
    };

    // Each mark holds one watch (and keeps its inode in the kernel's memory): past `limit` marks,
    // nothing more is watched.
    explicit inode_memory(std::size_t limit, inode_memory_options options = {}) : m_limit(limit), m_options(options) {}

    std::mutex mutex;

    // The mark of the inode of `st` when it recorded this identity; null otherwise (a mark whose
    // identity differs was changed in a way no event has reported yet, and is dropped).
    mark* find(const struct ::stat& st) {
        if (!ready()) return nullptr;
        auto known = m_wd_of_inode.find({st.st_dev, st.st_ino});
        if (known == m_wd_of_inode.end()) return nullptr;
        mark& m = m_marks.at(known->second);
        if (same_identity(m.identity, st)) return &m;
        forget_watch(known->second, true);
        return nullptr;
    }

    // Watches the inode of the opened `fd` before its first byte is read; the new mark's serial,
    // 0 when none could be placed.
    std::uint64_t watch(int fd) {
        if (!ready() || m_marks.size() >= m_limit) return 0;
        struct ::statfs fs {};
        if (::fstatfs(fd, &fs) != 0 || !every_change_is_reported(fs)) return 0;
        watch_budget& budget = watch_budget::of_this_process();
        if (!budget.take()) return 0;
        // Through the descriptor, so the watch is on the inode being read whatever its path now names.
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        const int wd = ::inotify_add_watch(m_queue.fd(), self.c_str(), m_options.mask);
        if (wd < 0) {
            budget.give_back();
            return 0;
        }
        if (m_marks.contains(wd)) {
            // The inode is watched under another identity already; remember neither.
            budget.give_back();
            forget_watch(wd, true);
            return 0;
        }
        // The identity as of a moment after the watch was placed: from then on, a change of size or
        // times is queued, so a later read that finds this identity and no event reads this size.
        // A writer that opens the file from then on is queued too; one that had it open before is
        // asked about now.
        struct ::stat now {};
        if (::fstat(fd, &now) != 0 || (m_options.sole_writers && !no_other_writer(fd))) {
            ::inotify_rm_watch(m_queue.fd(), wd);
            budget.give_back();
            return 0;
        }
        const std::uint64_t serial = ++m_next_serial;
        m_marks.emplace(wd, mark{now, serial, std::nullopt});
        m_wd_of_inode[{now.st_dev, now.st_ino}] = wd;
        m_wd_of_serial[serial] = wd;
        return serial;
    }

    // The mark of `serial` after every queued event was taken in; null when a change was reported
    // since its watch was placed (or it was forgotten).
    mark* settled(std::uint64_t serial) {
        drain();
        return at(serial);
    }

    // Takes in every queued event: each watched inode named in one is forgotten (the kernel has
    // already removed a watch it reports as ignored); a lost event forgets every mark.
    void drain() {
        m_queue.drain(
            [this](const struct inotify_event& event) {
                auto it = m_marks.find(event.wd);
                if (it == m_marks.end()) return;
                if (m_options.report_losses && it->second.value) m_lost.values.push_back(*it->second.value);
                forget_watch(event.wd, (event.mask & IN_IGNORED) == 0);
            },
            [this] {
                if (m_options.report_losses) m_lost.all = true;
                while (!m_marks.empty()) forget_watch(m_marks.begin()->first, true);
            });
    }

    // What was lost since the last take (kept only with `report_losses`).
    losses take_losses() { return std::exchange(m_lost, losses{}); }

    // The mark of `serial` as it stands, without taking in events; null when it was forgotten.
    mark* at(std::uint64_t serial) {
        auto it = m_wd_of_serial.find(serial);
        return it == m_wd_of_serial.end() ? nullptr : &m_marks.at(it->second);
    }

    void forget(std::uint64_t serial) {
        if (auto it = m_wd_of_serial.find(serial); it != m_wd_of_serial.end()) forget_watch(it->second, true);
    }

private:
    bool ready() {
        return m_queue.ready([this] {
            // The watches were another process's instance's.
            watch_budget::of_this_process().give_back(m_marks.size());
            m_marks.clear();
            m_wd_of_inode.clear();
            m_wd_of_serial.clear();
            if (m_options.report_losses) m_lost.all = true;
        });
    }

    void forget_watch(int wd, bool remove_watch) {
        auto it = m_marks.find(wd);
        if (it == m_marks.end()) return;
        if (remove_watch) ::inotify_rm_watch(m_queue.fd(), wd);
        watch_budget::of_this_process().give_back();
        m_wd_of_inode.erase({it->second.identity.st_dev, it->second.identity.st_ino});
        m_wd_of_serial.erase(it->second.serial);
        m_marks.erase(it);
    }

    std::size_t m_limit;
    inode_memory_options m_options;
    losses m_lost;
    change_queue m_queue;
    std::uint64_t m_next_serial = 0;
    std::map<int, mark> m_marks;  // by watch descriptor
    std::map<std::pair<dev_t, ino_t>, int> m_wd_of_inode;
    std::map<std::uint64_t, int> m_wd_of_serial;
};

// Under the registry lock: `use` gets the directory's records, proven current; none when the
// directory cannot be examined (it does not exist yet).
status with_current_records(const std::filesystem::path& dir, const registry_reader& reader,
                            const std::function<void(const record_set&)>& use);

}  // namespace velt::knowledge_registry
