// The registry lock serialises registrations of several processes and threads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "knowledge/registry.hpp"
#include "support/sha256.hpp"
#include "support/store_fixture.hpp"
#include "support/files.hpp"

namespace velt::knowledge_registry {
namespace {

namespace fs = std::filesystem;
using test::names_in;
using test::write_file;

// The run uses four child processes plus the parent, each with four threads, and each thread owns
// three documents. That gives (4+1)*4 = 20 workers and 20*3 = 60 records of their own, plus one
// shared record: 61 in all.
constexpr int k_processes = 4;
constexpr int k_threads = 4;
constexpr int k_documents = 3;

// Each distinct input gives a distinct valid digest. The final check recomputes digest_of(path +
// "v2") to confirm that the second registration of each path won.
std::string digest_of(const std::string& s) { return sha256::hex_of(s); }

// One worker: registers its own documents, replaces each once, and registers the shared document.
int work(const path& root, const path& cached, int worker) {
    // Failures are counted and returned rather than only reported. In a forked child, ADD_FAILURE
    // is recorded in the child's memory alone, so the count is what reaches the parent, through
    // the exit status.
    int failures = 0;
    for (int d = 0; d < k_documents; ++d) {
        // Worker numbers never repeat across processes, so each path has one writer. For example,
        // worker 5 with document 2 gives "/docs/w5-2.docx".
        std::string original = "/docs/w" + std::to_string(worker) + "-" + std::to_string(d) + ".docx";
        // v1 then v2 exercises the update path: the same path keeps its record and only the digest
        // changes.
        for (const char* version : {"v1", "v2"}) {
            auto r = register_docx(root, "k-1", original, cached, digest_of(original + version));
            if (!r) {
                ADD_FAILURE() << r.message();
                ++failures;
            }
        }
        // Every worker registers this one path, each with its own digest (worker*10+d, e.g. 52 for
        // worker 5, document 2). The 20 workers race on it, yet only one record may result.
        auto shared = register_docx(root, "k-1", "/docs/shared.docx", cached, digest_of(std::to_string(worker * 10 + d)));
        if (!shared) {
            ADD_FAILURE() << shared.message();
            ++failures;
        }
    }
    return failures;
}

// Runs workers first_worker to first_worker+3 on their own threads and sums their failures. The
// atomic makes the concurrent += well defined.
int run_threads(const path& root, const path& cached, int first_worker) {
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < k_threads; ++t) {
        // t is captured by value because the loop variable moves on. Everything else is captured
        // by reference, which holds because each thread is joined before return.
        pool.emplace_back([&, t] { failures += work(root, cached, first_worker + t); });
    }
    for (auto& th : pool) th.join();
    return failures.load();
}

TEST(RegistryConcurrency, ProcessesAndThreadsRegisteringOneSourceStayConsistent) {
    test::temp_dir tmp;
    path root = test::store_root(tmp);
    path cached = tmp.path() / "cache" / "content.txt";
    write_file(cached, "text");
    // Children first, while this process has a single thread.
    std::vector<pid_t> children;
    for (int p = 1; p <= k_processes; ++p) {
        // Child p uses workers p*4 to p*4+3 (4–7, 8–11, 12–15, 16–19), leaving 0–3 for the parent.
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // _exit skips the child's gtest teardown and exit handlers; only 0 or 1 comes back through
        // the status.
        if (pid == 0) ::_exit(run_threads(root, cached, p * k_threads) == 0 ? 0 : 1);
        children.push_back(pid);
    }
    EXPECT_EQ(run_threads(root, cached, 0), 0);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    auto all = read_docx_records_for_source(root, "k-1");
    ASSERT_TRUE(all.ok()) << all.message();
    const int workers = (k_processes + 1) * k_threads;
    // One record per own document plus exactly one for the shared path: 61.
    ASSERT_EQ(all->size(), static_cast<std::size_t>(workers * k_documents + 1));
    std::set<std::string> ids;
    int shared = 0;
    for (const auto& r : *all) {
        ids.insert(r.documentId);
        if (r.originalPath == "/docs/shared.docx") {
            ++shared;
            continue;
        }
        // A lost or misordered update would leave the v1 digest here.
        EXPECT_EQ(r.originalSha256, digest_of(r.originalPath + "v2")) << r.originalPath;
    }
    EXPECT_EQ(shared, 1);
    // As many distinct ids as records: no id was handed out twice.
    EXPECT_EQ(ids.size(), all->size());
    for (const auto& n : names_in(registry_directory(root))) {
        EXPECT_FALSE(n.starts_with(".tmp-")) << n;
        EXPECT_FALSE(n.starts_with(".backup-")) << n;
    }
}

// Opens the lock file as a new open file description and tries a non-blocking exclusive flock. It
// returns false if the open fails or another description already holds the lock.
bool lock_is_free(const path& root) {
    auto fd = files::open(registry_directory(root) / ".registry.lock", O_RDWR);
    return fd && ::flock(fd->get(), LOCK_EX | LOCK_NB) == 0;
}

TEST(RegistryConcurrency, TheLockExcludesOtherProcessesAndThreadsAndDiesWithItsHolder) {
    test::temp_dir tmp;
    path root = test::store_root(tmp);
    {
        // The lock stays held until this block ends.
        auto held = lock_registry(root);
        ASSERT_TRUE(held.ok()) << held.message();
        // The lock descriptor must carry close-on-exec, so an exec'd program does not inherit it.
        EXPECT_TRUE(::fcntl(held->fd(), F_GETFD) & FD_CLOEXEC);
        // Another open file description in this process, on another thread.
        bool free_elsewhere = true;
        // The probe opens its own description from another thread; flock still refuses it while
        // held is alive.
        std::thread([&] { free_elsewhere = lock_is_free(root); }).join();
        EXPECT_FALSE(free_elsewhere);
    }
    // Leaving the block released the lock.
    EXPECT_TRUE(lock_is_free(root));

    // A holder in another process; it dies without releasing anything.
    int to_child[2], from_child[2];
    // Two pipes pace the child: it reports once it holds the lock, then blocks until the parent
    // writes.
    ASSERT_EQ(::pipe(to_child), 0);
    const files::unique_fd to_child_read(to_child[0]), to_child_write(to_child[1]);
    ASSERT_EQ(::pipe(from_child), 0);
    const files::unique_fd from_child_read(from_child[0]), from_child_write(from_child[1]);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto held = lock_registry(root);
        // 'y' only if lock_registry succeeded in the child.
        char c = held ? 'y' : 'n';
        (void)!::write(from_child[1], &c, 1);
        (void)!::read(to_child[0], &c, 1);
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(from_child[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    // While the child waits in read, its lock must block this process.
    EXPECT_FALSE(lock_is_free(root));
    c = 'x';
    ASSERT_EQ(::write(to_child[1], &c, 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Once the child is reaped, its descriptors are closed and the lock is free again, though the
    // child never released it.
    EXPECT_TRUE(lock_is_free(root));
    // The registry stays readable after a holder died mid-hold.
    auto again = read_docx_records_for_source(root, "k-1");
    EXPECT_TRUE(again.ok()) << again.message();
}

}  // namespace
}  // namespace velt::knowledge_registry
