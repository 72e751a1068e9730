#include "knowledge/cache_memory.hpp"

#include <mutex>

#include "knowledge/registry_memory.hpp"

namespace velt::knowledge_cache {

namespace {

// Each remembered text holds one watch (and keeps its inode in the kernel's memory); past this
// many, further texts are verified in full on every read.
constexpr std::size_t k_max_texts = 16'384;

// The digest of the bytes of each content file read since its watch and verified.
using text_memory = knowledge_registry::inode_memory<std::string>;

text_memory& memory_of_this_process() {
    static text_memory memory(k_max_texts);
    return memory;
}

}  // namespace

text_read::text_read(int fd, const struct ::stat& st) {
    auto& memory = memory_of_this_process();
    std::lock_guard guard(memory.mutex);
    if (auto* known = memory.find(st)) {
        m_serial = known->serial;
        m_recalled = known->value.has_value();
    } else {
        m_serial = memory.watch(fd);
    }
}

text_read::~text_read() {
    if (m_serial == 0 || m_recalled) return;
    auto& memory = memory_of_this_process();
    std::lock_guard guard(memory.mutex);
    if (auto* m = memory.at(m_serial); m != nullptr && !m->value) memory.forget(m_serial);
}

std::optional<std::string> text_read::proven_digest() {
    if (m_serial == 0) return std::nullopt;
    auto& memory = memory_of_this_process();
    std::lock_guard guard(memory.mutex);
    auto* m = memory.settled(m_serial);
    if (m == nullptr) {
        m_serial = 0;
        return std::nullopt;
    }
    if (!m_recalled) return std::nullopt;
    return m->value;
}

void text_read::verified(std::string_view digest) {
    if (m_serial == 0 || m_recalled) return;
    auto& memory = memory_of_this_process();
    std::lock_guard guard(memory.mutex);
    auto* m = memory.settled(m_serial);
    if (m == nullptr) {
        m_serial = 0;
        return;
    }
    m->value = std::string(digest);
    m_recalled = true;  // kept: nothing to drop on destruction
}

}  // namespace velt::knowledge_cache
