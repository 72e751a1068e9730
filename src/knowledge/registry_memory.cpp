#include "knowledge/registry_memory.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace velt::knowledge_registry {

void record_set::put(const std::string& file_name, document_record record) {
    drop(file_name);
    m_id_of_file[file_name] = record.documentId;
    m_ids_of_document[{record.sourceId, record.originalPath}].insert(record.documentId);
    std::string id = record.documentId;
    m_by_id[id] = std::move(record);
}

void record_set::drop(const std::string& file_name) {
    auto named = m_id_of_file.find(file_name);
    if (named == m_id_of_file.end()) return;
    auto record = m_by_id.find(named->second);
    if (record != m_by_id.end()) {
        auto document = m_ids_of_document.find(std::pair(record->second.sourceId, record->second.originalPath));
        if (document != m_ids_of_document.end()) {
            document->second.erase(named->second);
            if (document->second.empty()) m_ids_of_document.erase(document);
        }
        m_by_id.erase(record);
    }
    m_id_of_file.erase(named);
}

const document_record* record_set::find(std::string_view source_id, std::string_view original_path) const {
    auto document = m_ids_of_document.find(std::pair(std::string(source_id), std::string(original_path)));
    if (document == m_ids_of_document.end() || document->second.empty()) return nullptr;
    return &m_by_id.at(*document->second.begin());
}

bool every_change_is_reported(const struct ::statfs& fs) {
    switch (static_cast<unsigned long>(fs.f_type)) {
        case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 share it
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case F2FS_SUPER_MAGIC: return true;
        default: return false;
    }
}

namespace {

// The kernel's smallest default of `max_user_watches`.
constexpr std::size_t k_fallback_user_watches = 8'192;

std::size_t quarter_of_user_watches() {
    std::size_t watches = k_fallback_user_watches;
    if (std::FILE* f = std::fopen("/proc/sys/fs/inotify/max_user_watches", "re")) {
        unsigned long long read = 0;
        if (std::fscanf(f, "%llu", &read) == 1 && read > 0) watches = static_cast<std::size_t>(read);
        std::fclose(f);
    }
    return watches / 4;
}

}  // namespace

watch_budget::watch_budget() : m_limit(quarter_of_user_watches()) {}

watch_budget& watch_budget::of_this_process() {
    static watch_budget budget;
    return budget;
}

bool watch_budget::take() {
    std::size_t held = m_held.load();
    do {
        if (held >= m_limit.load()) return false;
    } while (!m_held.compare_exchange_weak(held, held + 1));
    return true;
}

void watch_budget::give_back(std::size_t count) {
    std::size_t held = m_held.load();
    while (count != 0 && !m_held.compare_exchange_weak(held, held > count ? held - count : 0)) {
    }
}

bool no_other_writer(int fd) {
    // A lease is broken by another process opening the file for writing; the holder is then sent
    // a signal. It is held for two system calls only, and the signal named is one whose default
    // is to be ignored, so a writer that comes in that instant waits no longer than that and this
    // process is not ended by it.
    if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return false;
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) return false;
    (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
    return true;
}

change_queue::~change_queue() {
    if (m_mark != nullptr) ::munmap(const_cast<unsigned char*>(m_mark), static_cast<std::size_t>(::getpagesize()));
}

bool change_queue::made_here() const {
    if (m_mark != nullptr) return m_mark[0] != 0;
    return m_owner == ::getpid();
}

void change_queue::claim() {
    if (m_mark == nullptr) {
        const auto page = static_cast<std::size_t>(::getpagesize());
        void* p = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED && ::madvise(p, page, MADV_WIPEONFORK) != 0) {
            ::munmap(p, page);
            p = MAP_FAILED;
        }
        if (p != MAP_FAILED) m_mark = static_cast<unsigned char*>(p);
    }
    if (m_mark != nullptr) {
        m_mark[0] = 1;
    } else {
        m_owner = ::getpid();
    }
}

bool change_queue::ready(const std::function<void()>& on_new_instance) {
    if (!made_here()) {
        m_fd.reset();
        on_new_instance();
        m_fd.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        claim();
    }
    return static_cast<bool>(m_fd);
}

void change_queue::drain(const std::function<void(const struct inotify_event&)>& event,
                         const std::function<void()>& lost) {
    if (!m_fd) return;
    alignas(struct inotify_event) char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(m_fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN) lost();
            return;
        }
        for (char* at = buffer; at < buffer + n;) {
            const auto* e = reinterpret_cast<const struct inotify_event*>(at);
            at += sizeof(struct inotify_event) + e->len;
            if (e->mask & IN_Q_OVERFLOW) {
                lost();
                continue;
            }
            event(*e);
        }
        // A read hands over queued events until the queue is empty or the next one does not fit
        // in what is left of the buffer: with room left for the largest event, it was emptied.
        if (sizeof buffer - static_cast<std::size_t>(n) >= sizeof(struct inotify_event) + NAME_MAX + 1) return;
    }
}

namespace {

constexpr std::uint32_t k_watch_mask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                       IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// A process uses one store; tests use many, each for a moment.
constexpr std::size_t k_max_directories = 8;
// Record files are opened (for reading) only by the registry, which forgets a file's mark before
// it reads it again: any other open is another program's, perhaps a writer through a mapping.
constexpr inode_memory_options k_record_file_options{k_inode_change_mask | IN_OPEN, true, true};
// The coarsest timestamps of the file systems whose changes are all reported (ext4 with small
// inodes keeps seconds): a change within this much of a read may leave the identity as it was.
constexpr std::time_t k_timestamp_granularity_seconds = 1;
// Each remembered record file holds one watch (and keeps its inode in the kernel's memory); past
// this many, a registry directory is read in full on every call.
constexpr std::size_t k_max_record_files = 65'536;

bool changes_are_all_local(const std::filesystem::path& dir) {
    struct ::statfs fs {};
    return ::statfs(dir.c_str(), &fs) == 0 && every_change_is_reported(fs);
}

using directory_key = std::pair<dev_t, ino_t>;

// A remembered record file, as its mark names it.
struct record_file {
    directory_key dir;
    std::string name;
};

struct directory_memory {
    int wd = -1;
    std::map<std::string, std::uint64_t> record_files;  // each watched record file's mark, by name
    // The record files remembered without a watch, by name, with the identity they were read with.
    std::map<std::string, struct ::stat> unwatched_files;
    std::uint64_t mount_generation = 0;  // the mount table as of the last call
    bool known = false;  // `records` reflects the directory as of the last drained event
    record_set records;
    std::set<std::string> changed;   // named by events since the last call
    std::set<std::string> unstable;  // examined afresh on every call
    std::uint64_t last_use = 0;
};

// The record files read, by inode, each naming the file it was read as.
using record_file_memory = inode_memory<record_file>;

// Whether the mount table of this process's namespace may have changed: the kernel marks an open
// mount table file when its namespace's table changes (a mount or an unmount), and a new
// generation begins each time one is seen, or on every call when it cannot be watched (no /proc).
// The table watched is that of the namespace the process was in when it opened it: Velt never
// enters another namespace, and a forked child (which might) opens its own before its first call.
class mount_table {
public:
    std::uint64_t generation() {
        if (!m_fd) {
            reopen();
            return m_generation;
        }
        struct ::pollfd p {m_fd.get(), POLLPRI, 0};
        if (::poll(&p, 1, 0) != 0) ++m_generation;  // changed, or the question failed
        return m_generation;
    }

    // A new look (a forked child never asks through its parent's file, which would take its mark).
    void reopen() {
        m_fd.reset(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
        ++m_generation;
    }

private:
    files::unique_fd m_fd;
    std::uint64_t m_generation = 1;
};

class process_memory {
public:
    static process_memory& instance() {
        static process_memory memory;
        return memory;
    }

    std::mutex mutex;
    // In an inotify instance of its own; callers hold its mutex as well.
    record_file_memory files{k_max_record_files, k_record_file_options};

    // The watching instance of this process; false when there is none.
    bool ready() {
        return m_queue.ready([this] {
            std::size_t watched = 0;
            for (const auto& [key, d] : m_directories) watched += d.wd >= 0 ? 1 : 0;
            watch_budget::of_this_process().give_back(watched);
            m_directories.clear();
            m_mounts.reopen();
        });
    }

    std::uint64_t mount_generation() { return m_mounts.generation(); }

    // The memory of `key`, watched; null when the directory cannot be watched. The file system
    // is examined when the watch is placed: a device keeps its file system while it is mounted,
    // and an unmount ends the watch.
    directory_memory* watch(const std::filesystem::path& dir, directory_key key) {
        auto it = m_directories.find(key);
        if (it == m_directories.end()) {
            if (!changes_are_all_local(dir)) return nullptr;
            watch_budget& budget = watch_budget::of_this_process();
            if (!budget.take()) return nullptr;
            int wd = ::inotify_add_watch(m_queue.fd(), dir.c_str(), k_watch_mask);
            if (wd < 0) {
                budget.give_back();
                return nullptr;
            }
            evict_for_one_more();
            it = m_directories.emplace(key, directory_memory{}).first;
            it->second.wd = wd;
        }
        it->second.last_use = ++m_clock;
        return &it->second;
    }

    // Reads every queued event: names go to their directory's `changed`, anything about a
    // directory as a whole (or a lost event) makes its memory unknown.
    void drain() {
        m_queue.drain(
            [this](const struct inotify_event& event) {
                directory_memory* d = by_wd(event.wd);
                if (d == nullptr) return;
                if (event.len == 0 || (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT))) {
                    d->known = false;
                    if (event.mask & IN_IGNORED) {
                        d->wd = -1;
                        watch_budget::of_this_process().give_back();
                    }
                    return;
                }
                d->changed.insert(std::string(event.name, ::strnlen(event.name, event.len)));
            },
            [this] { forget_all(); });
    }

    // The record files whose inodes reported an event since the last look go to their
    // directory's `changed`; when every mark was lost, every directory is read in full.
    void take_file_losses() {
        files.drain();
        auto losses = files.take_losses();
        if (losses.all) forget_all();
        for (const auto& lost : losses.values) {
            auto it = m_directories.find(lost.dir);
            if (it != m_directories.end()) it->second.changed.insert(lost.name);
        }
    }

    void forget(directory_key key) {
        auto it = m_directories.find(key);
        if (it == m_directories.end()) return;
        if (it->second.wd >= 0) {
            ::inotify_rm_watch(m_queue.fd(), it->second.wd);
            watch_budget::of_this_process().give_back();
        }
        forget_files(it->second);
        m_directories.erase(it);
    }

    // The marks of the directory's record files go.
    void forget_files(directory_memory& d) {
        for (const auto& [name, serial] : d.record_files) files.forget(serial);
        d.record_files.clear();
        d.unwatched_files.clear();
    }

    void forget_file(directory_memory& d, const std::string& name) {
        d.unwatched_files.erase(name);
        auto it = d.record_files.find(name);
        if (it == d.record_files.end()) return;
        files.forget(it->second);
        d.record_files.erase(it);
    }

    // Whether the record file at `file` is still the inode of the mark `serial`, with the identity
    // recorded with its watch and no change queued since (the caller drained `files` first).
    bool proven(const std::filesystem::path& file, std::uint64_t serial) {
        struct ::stat st {};
        if (::lstat(file.c_str(), &st) != 0) return false;
        const record_file_memory::mark* m = files.find(st);
        return m != nullptr && m->serial == serial && m->value.has_value();
    }

private:
    directory_memory* by_wd(int wd) {
        for (auto& [key, d] : m_directories) {
            if (d.wd == wd) return &d;
        }
        return nullptr;
    }

    void forget_all() {
        for (auto& [key, d] : m_directories) d.known = false;
    }

    void evict_for_one_more() {
        while (m_directories.size() >= k_max_directories) {
            auto oldest = m_directories.begin();
            for (auto it = m_directories.begin(); it != m_directories.end(); ++it) {
                if (it->second.last_use < oldest->second.last_use) oldest = it;
            }
            forget(oldest->first);
        }
    }

    change_queue m_queue;
    mount_table m_mounts;
    std::uint64_t m_clock = 0;
    std::map<directory_key, directory_memory> m_directories;
};

// The full read, into `into`; the names to examine on every later call go to `unstable`.
status read_everything(const registry_reader& reader, record_set& into, std::set<std::string>& unstable) {
    auto all = reader.full();
    if (!all) return all.error();
    into = record_set{};
    for (auto& [name, record] : all->first) into.put(name, std::move(record));
    unstable = std::move(all->second);
    return {};
}

// Whether a later change of a file read with identity `st` is bound to show in its identity: its
// change time is older than the moment its read began (`started`) by more than a timestamp's
// granularity, so any change since gets another change time.
bool identity_tells_changes(const struct ::stat& st, const struct ::timespec& started) {
    return st.st_ctim.tv_sec + k_timestamp_granularity_seconds < started.tv_sec;
}

// One entry read afresh, a record file's inode watched before its first byte is read, so nothing
// that changes it after the read goes unseen, or, when it cannot be watched, its identity taken
// before its first byte is read; false when it cannot be remembered.
bool reread(process_memory& memory, directory_key key, directory_memory& d, const registry_reader& reader,
            const std::string& name) {
    memory.forget_file(d, name);
    std::uint64_t serial = 0;
    struct ::timespec started {};
    std::optional<struct ::stat> identity;
    auto entry = reader.one(name, [&](int fd) {
        serial = memory.files.watch(fd);
        if (serial != 0) return;
        struct ::stat st {};
        if (::clock_gettime(CLOCK_REALTIME_COARSE, &started) == 0 && ::fstat(fd, &st) == 0) identity = st;
    });
    if (!entry || entry->needs_repair) {
        if (serial != 0) memory.files.forget(serial);
        return false;
    }
    bool again = !entry->stable;  // examined afresh on every call
    if (!entry->record) {
        if (serial != 0) memory.files.forget(serial);
        d.records.drop(name);
    } else if (serial != 0) {
        // A change reported during the read: what was read stands for this call, and is read again next time.
        if (record_file_memory::mark* m = memory.files.settled(serial)) {
            m->value = record_file{key, name};
            d.record_files[name] = serial;
        } else {
            again = true;
        }
        d.records.put(name, std::move(*entry->record));
    } else {
        if (!identity) return false;
        if (identity_tells_changes(*identity, started)) {
            d.unwatched_files[name] = *identity;
        } else {
            again = true;
        }
        d.records.put(name, std::move(*entry->record));
    }
    if (again) {
        d.unstable.insert(name);
    } else {
        d.unstable.erase(name);
    }
    return true;
}

// Whether the file at `file` still has the identity `st`.
bool still(const std::filesystem::path& file, const struct ::stat& st) {
    struct ::stat now {};
    return ::lstat(file.c_str(), &now) == 0 && same_identity(now, st);
}

bool same_time(const struct ::timespec& a, const struct ::timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// One binding per source; a process binds few.
constexpr std::size_t k_max_bindings = 64;

// The bindings this process read, in an inotify instance of their own (so no watch is shared
// with the records' memory).
using binding_memory = inode_memory<knowledge_folder_binding>;

binding_memory& bindings_of_this_process() {
    static binding_memory memory(k_max_bindings);
    return memory;
}

}  // namespace

bool same_identity(const struct ::stat& a, const struct ::stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && same_time(a.st_mtim, b.st_mtim) &&
           same_time(a.st_ctim, b.st_ctim);
}

binding_read::~binding_read() {
    if (m_serial == 0) return;
    auto& memory = bindings_of_this_process();
    std::lock_guard guard(memory.mutex);
    memory.forget(m_serial);
}

std::optional<knowledge_folder_binding> binding_read::recalled() {
    auto& memory = bindings_of_this_process();
    std::lock_guard guard(memory.mutex);
    auto* known = memory.find(m_st);
    if (known == nullptr) return std::nullopt;
    const std::uint64_t serial = known->serial;
    if (!known->value) {
        memory.forget(serial);
        return std::nullopt;
    }
    auto* settled = memory.settled(serial);
    if (settled == nullptr) return std::nullopt;
    return settled->value;
}

void binding_read::watch(int fd) {
    auto& memory = bindings_of_this_process();
    std::lock_guard guard(memory.mutex);
    m_serial = memory.watch(fd);
}

void binding_read::read(const knowledge_folder_binding& binding) {
    if (m_serial == 0) return;
    auto& memory = bindings_of_this_process();
    std::lock_guard guard(memory.mutex);
    if (auto* m = memory.settled(m_serial)) m->value = binding;
    m_serial = 0;
}

status with_current_records(const std::filesystem::path& dir, const registry_reader& reader,
                            const std::function<void(const record_set&)>& use) {
    auto& memory = process_memory::instance();
    std::scoped_lock guard(memory.mutex, memory.files.mutex);

    struct ::stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        use(record_set{});
        return {};
    }
    directory_memory* d = nullptr;
    directory_key key{};
    if (S_ISDIR(st.st_mode) && memory.ready()) {
        key = {st.st_dev, st.st_ino};
        d = memory.watch(dir, key);
    }
    if (d == nullptr || d->wd < 0) {
        if (d != nullptr) memory.forget(key);
        record_set records;
        std::set<std::string> unstable;
        if (auto s = read_everything(reader, records, unstable); !s) return s;
        use(records);
        return {};
    }

    // The watch is in place before anything is read, so every change from here on is queued.
    memory.drain();
    memory.take_file_losses();
    const std::uint64_t mounts = memory.mount_generation();
    if (d->known) {
        std::set<std::string> names = std::move(d->changed);
        names.insert(d->unstable.begin(), d->unstable.end());
        if (d->mount_generation != mounts) {
            for (const auto& [name, serial] : d->record_files) {
                if (!names.contains(name) && !memory.proven(dir / name, serial)) names.insert(name);
            }
        }
        for (const auto& [name, identity] : d->unwatched_files) {
            if (!names.contains(name) && !still(dir / name, identity)) names.insert(name);
        }
        for (const auto& name : names) {
            if (!reader.relevant(name)) continue;
            if (!reread(memory, key, *d, reader, name)) {
                d->known = false;
                break;
            }
        }
    }
    d->changed.clear();
    d->mount_generation = mounts;
    if (!d->known) {
        // The answer is the full read's; it is remembered only once every record file is watched
        // and read again after its watch was in place.
        record_set records;
        memory.forget_files(*d);
        if (auto s = read_everything(reader, records, d->unstable); !s) return s;
        d->records = records;
        bool remembered = true;
        for (const auto& [id, record] : records.by_id()) {
            if (!reread(memory, key, *d, reader, id + ".json")) {
                remembered = false;
                break;
            }
        }
        d->known = remembered;
        use(records);
        return {};
    }
    use(d->records);
    return {};
}

}  // namespace velt::knowledge_registry
