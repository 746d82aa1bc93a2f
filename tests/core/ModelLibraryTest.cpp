// The model library alone: the folders it finds, what it lists and what it deletes.
#include "core/ModelLibrary.h"
#include "platform/ModelStore.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace plumo::test {
namespace {
namespace fs = std::filesystem;

// The shipped model's name. Its bundle folder is listed first, and a store copy of the same name
// is left out of the list.
constexpr const char* kShipped = "openai_whisper-tiny.en";

// Creates any missing parent folders, then writes `bytes` copies of one character, so the file
// size is exactly `bytes`. The sizes expected from list() come from these writes.
void writeFile(const fs::path& path, std::size_t bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

// Each test gets a fresh temporary folder holding a Documents folder and a Models.bundle beside
// it. The library reaches both only through the two lambdas given to it below.
class ModelLibraryTest : public ::testing::Test {
  protected:
    fs::path documents() const { return dir_ / "Documents"; }
    fs::path bundle() const { return dir_ / "Models.bundle"; }
    // Paths are built through model_store, the same helpers the expectations use, so the files
    // written here sit where the library looks for them.
    fs::path store() const { return model_store::root(documents()); }

    TempDir dir_;
    // A test clears this to make the documents lookup answer nothing, as a platform without a
    // documents folder would.
    bool haveDocuments_ = true;
    // Declared after dir_ and haveDocuments_, so both exist before either lambda can run. The
    // resource lookup answers only for Models.bundle; any other name or extension counts as
    // absent.
    ModelLibrary library_{
        kShipped,
        [this]() -> std::optional<fs::path> {
            if (!haveDocuments_)
                return std::nullopt;
            return documents();
        },
        [this](std::string_view name, std::string_view extension) -> std::optional<fs::path> {
            if (name == "Models" && extension == "bundle")
                return bundle();
            return std::nullopt;
        }};
};

TEST_F(ModelLibraryTest, ListsTheShippedModelFirstThenTheStoreByName) {
    EXPECT_TRUE(library_.list().empty());  // neither a shipped copy nor a store yet

    writeFile(bundle() / kShipped / "model.safetensors", 100);
    writeFile(model_store::modelFolder(store(), "openai_whisper-small") / "model.safetensors", 30);
    writeFile(model_store::modelFolder(store(), "openai_whisper-base") / "model.safetensors", 20);
    // A hidden entry inside a model folder. Base is still expected at 20 bytes, so these 999 bytes
    // are not counted.
    writeFile(model_store::modelFolder(store(), "openai_whisper-base") / ".hidden" / "x", 999);
    writeFile(model_store::modelFolder(store(), kShipped) / "model.safetensors", 7);  // the shipped one wins
    // A plain file at the store's top level. The expected list leaves it out, because only folders
    // count as models.
    writeFile(store() / "a-file-not-a-folder", 1);

    // Expected order: the shipped entry first, with its bundle size (100, not the store copy's 7)
    // and flag true. The store models follow, sorted by name, so base comes before small.
    EXPECT_EQ(library_.list(), (std::vector<DownloadedModel>{{kShipped, 100, true},
                                                             {"openai_whisper-base", 20, false},
                                                             {"openai_whisper-small", 30, false}}));
    EXPECT_EQ(library_.shippedFolder(kShipped), bundle() / kShipped);
    EXPECT_EQ(library_.shippedFolder("openai_whisper-base"), std::nullopt);
    EXPECT_EQ(library_.downloadedFolder("openai_whisper-base"),
              model_store::modelFolder(store(), "openai_whisper-base"));
    EXPECT_EQ(library_.downloadedFolder("openai_whisper-medium"), std::nullopt);
    // A name that climbs out of the store is rejected, even though the folder it would lead to
    // exists.
    EXPECT_EQ(library_.downloadedFolder("../openai_whisper-base"), std::nullopt);
}

TEST_F(ModelLibraryTest, RemovingDeletesTheStoresCopyAndItsMetadataOnly) {
    writeFile(bundle() / kShipped / "model.safetensors", 10);
    writeFile(model_store::modelFolder(store(), "openai_whisper-base") / "model.safetensors", 10);
    writeFile(model_store::metadataFolder(store(), "openai_whisper-base") / "x.metadata", 10);
    writeFile(documents() / "keep.txt", 1);

    library_.remove("openai_whisper-base");
    library_.remove("..");  // not a plain identifier: nothing outside the store goes
    // The shipped model lives in the bundle. Removing it leaves it listed with its bundle size of
    // 10.
    library_.remove(kShipped);

    EXPECT_FALSE(fs::exists(model_store::modelFolder(store(), "openai_whisper-base")));
    EXPECT_FALSE(fs::exists(model_store::metadataFolder(store(), "openai_whisper-base")));
    // A file in Documents but outside the store survives the removal of "..".
    EXPECT_TRUE(fs::exists(documents() / "keep.txt"));
    EXPECT_EQ(library_.list(), (std::vector<DownloadedModel>{{kShipped, 10, true}}));
}

TEST_F(ModelLibraryTest, WithoutADocumentsFolderThereIsNoStore) {
    // With no documents folder, every store query answers nothing.
    haveDocuments_ = false;
    EXPECT_EQ(library_.storeRoot(), std::nullopt);
    EXPECT_EQ(library_.downloadedFolder("openai_whisper-base"), std::nullopt);
    EXPECT_TRUE(library_.list().empty());
    // This call has no expectation. The test only needs remove to return without failing when
    // there is no store.
    library_.remove("openai_whisper-base");
}

}  // namespace
}  // namespace plumo::test
