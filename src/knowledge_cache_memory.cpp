#include "knowledge_cache_memory.hpp"

#include <map>
#include <mutex>
#include <utility>

#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "knowledge_registry_memory.hpp"

namespace velt::knowledge_cache {

namespace {

// Every change of the bytes or of the inode itself; reading (access times) reports nothing.
constexpr std::uint32_t k_text_mask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
// Each remembered text holds one watch (and keeps its inode in the kernel's memory); past this
// many, further texts are verified in full on every read.
constexpr std::size_t k_max_texts = 16'384;

using knowledge_registry::same_identity;

struct mark {
    struct ::stat identity {};
    std::uint64_t serial = 0;
    std::optional<std::string> digest;  // none until a read since the watch was verified
};

class process_memory {
public:
    static process_memory& instance() {
        static process_memory memory;
        return memory;
    }

    std::mutex mutex;

    // Before a read of `fd`: the serial of the watch that covers it, and whether that watch
    // already vouches for a verified digest; 0 when the read cannot be proven.
    std::pair<std::uint64_t, bool> begin(int fd, const struct ::stat& st) {
        if (!ready()) return {0, false};
        auto known = m_wd_of_inode.find({st.st_dev, st.st_ino});
        if (known != m_wd_of_inode.end()) {
            mark& m = m_marks.at(known->second);
            if (same_identity(m.identity, st)) return {m.serial, m.digest.has_value()};
            // Changed in a way no event has reported yet: start again from a fresh watch.
            forget(known->second, true);
        }
        if (m_marks.size() >= k_max_texts) return {0, false};
        struct ::statfs fs {};
        if (::fstatfs(fd, &fs) != 0 || !knowledge_registry::every_change_is_reported(fs)) return {0, false};
        // Through the descriptor, so the watch is on the inode being read whatever its path now names.
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        const int wd = ::inotify_add_watch(m_queue.fd(), self.c_str(), k_text_mask);
        if (wd < 0) return {0, false};
        if (m_marks.contains(wd)) {
            // The inode is watched under another identity already; remember neither.
            forget(wd, true);
            return {0, false};
        }
        // The identity as of a moment after the watch was placed: from then on, a change of size or
        // times is queued, so a later read that finds this identity and no event reads this size.
        struct ::stat now {};
        if (::fstat(fd, &now) != 0) {
            ::inotify_rm_watch(m_queue.fd(), wd);
            return {0, false};
        }
        mark m;
        m.identity = now;
        m.serial = ++m_next_serial;
        m_marks.emplace(wd, m);
        m_wd_of_inode[{st.st_dev, st.st_ino}] = wd;
        m_wd_of_serial[m.serial] = wd;
        return {m.serial, false};
    }

    // The watch with this serial, after every queued event was taken in; null when a change was
    // reported since it was placed (or it was forgotten).
    mark* settled(std::uint64_t serial) {
        drain();
        auto it = m_wd_of_serial.find(serial);
        if (it == m_wd_of_serial.end()) return nullptr;
        return &m_marks.at(it->second);
    }

    // Removes the watch with this serial unless it holds a digest.
    void drop_unverified(std::uint64_t serial) {
        auto it = m_wd_of_serial.find(serial);
        if (it == m_wd_of_serial.end()) return;
        if (!m_marks.at(it->second).digest) forget(it->second, true);
    }

private:
    // The watching instance of this process; false when there is none.
    bool ready() {
        return m_queue.ready([this] {
            m_marks.clear();
            m_wd_of_inode.clear();
            m_wd_of_serial.clear();
        });
    }

    // Takes in every queued event: each watched inode named in one is forgotten (the kernel has
    // already removed a watch it reports as ignored).
    void drain() {
        m_queue.drain(
            [this](const struct inotify_event& event) {
                if (m_marks.contains(event.wd)) forget(event.wd, (event.mask & IN_IGNORED) == 0);
            },
            [this] { forget_all(); });
    }

    void forget(int wd, bool remove_watch) {
        auto it = m_marks.find(wd);
        if (it == m_marks.end()) return;
        if (remove_watch) ::inotify_rm_watch(m_queue.fd(), wd);
        m_wd_of_inode.erase({it->second.identity.st_dev, it->second.identity.st_ino});
        m_wd_of_serial.erase(it->second.serial);
        m_marks.erase(it);
    }

    void forget_all() {
        while (!m_marks.empty()) forget(m_marks.begin()->first, true);
    }

    knowledge_registry::change_queue m_queue;
    std::uint64_t m_next_serial = 0;
    std::map<int, mark> m_marks;  // by watch descriptor
    std::map<std::pair<dev_t, ino_t>, int> m_wd_of_inode;
    std::map<std::uint64_t, int> m_wd_of_serial;
};

}  // namespace

text_read::text_read(int fd, const struct ::stat& st) {
    auto& memory = process_memory::instance();
    std::lock_guard guard(memory.mutex);
    std::tie(m_serial, m_recalled) = memory.begin(fd, st);
}

text_read::~text_read() {
    if (m_serial == 0 || m_recalled) return;
    auto& memory = process_memory::instance();
    std::lock_guard guard(memory.mutex);
    memory.drop_unverified(m_serial);
}

std::optional<std::string> text_read::proven_digest() {
    if (m_serial == 0) return std::nullopt;
    auto& memory = process_memory::instance();
    std::lock_guard guard(memory.mutex);
    mark* m = memory.settled(m_serial);
    if (m == nullptr) {
        m_serial = 0;
        return std::nullopt;
    }
    if (!m_recalled) return std::nullopt;
    return m->digest;
}

void text_read::verified(std::string_view digest) {
    if (m_serial == 0 || m_recalled) return;
    auto& memory = process_memory::instance();
    std::lock_guard guard(memory.mutex);
    mark* m = memory.settled(m_serial);
    if (m == nullptr) {
        m_serial = 0;
        return;
    }
    m->digest = std::string(digest);
    m_recalled = true;  // kept: nothing to drop on destruction
}

}  // namespace velt::knowledge_cache
