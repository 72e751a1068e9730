// The vocabulary shared by the manager and its download: the progress payload, the sink that may
// fail, and the free space of a volume.

#include <gtest/gtest.h>

#include <stdexcept>

#include "model/manager_types.hpp"
#include "model_fixture.hpp"

namespace velt::model_manager {
namespace {

using namespace testing;

// The payload's keys come out in the order modelId, phase, downloadedBytes, totalBytes, and an
// unknown total is written as null rather than left out.
TEST(ModelMessages, ProgressPayloadIsCompactWithNullTotal) {
    download_progress p{"test-model-1", download_phase::cancelled, 0, std::nullopt};
    EXPECT_EQ(json::to_compact(to_json(p)),
              R"({"modelId":"test-model-1","phase":"cancelled","downloadedBytes":0,"totalBytes":null})");
    p.phase = download_phase::downloading;
    p.downloaded_bytes = 42;
    // 3000000000 is above the 32-bit signed range, so this checks that a large total reaches the
    // JSON intact.
    p.total_bytes = 3000000000ull;
    EXPECT_EQ(json::to_compact(to_json(p)),
              R"({"modelId":"test-model-1","phase":"downloading","downloadedBytes":42,"totalBytes":3000000000})");
}

TEST(ModelMessages, AFailingSinkIsIgnored) {
    // The entry is never fetched; only its fields go into the payload.
    const auto entry = test_entry("https://127.0.0.1:9/x", std::string(64, '0'));
    // The sink throws on every call, and emit_progress must not let that exception reach its
    // caller.
    progress_sink throwing = [](const json::value&) { throw std::runtime_error("window gone"); };
    EXPECT_NO_THROW(emit_progress(throwing, entry, download_phase::error, 0, std::nullopt));
}

TEST(ModelFreeSpace, TheVolumeFigureOrTheIoError) {
    testing::temp_dir dir;
    auto space = available_space(dir.path());
    ASSERT_TRUE(space.ok()) << space.message();
    EXPECT_GT(*space, 0u);
    // A missing path gives a failure whose message is the OS error text followed by the errno in
    // this form.
    EXPECT_EQ(available_space(dir.path() / "missing").message(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace velt::model_manager
