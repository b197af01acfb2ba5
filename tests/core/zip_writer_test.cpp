// The ZIP writer's failures: a full disk surfaces as an I/O error while data is written and as a ZIP
// error while an entry starts or the archive is finished.
#include "core/zip_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "core/zip_builder.hpp"

namespace vyn {
namespace {

class FullDisk : public ::testing::Test {
protected:
    void SetUp() override {
        fd_ = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        if (fd_ < 0) GTEST_SKIP() << "no /dev/full";
    }
    void TearDown() override {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd_ = -1;
};

TEST_F(FullDisk, WriteFailuresAreReportedByKind) {
    const std::string noise = test::incompressible(200000);
    for (int level : {0, 6}) {
        ZipWriter zip(fd_, level, 0);
        ASSERT_TRUE(zip.begin_file("a.txt").ok());  // the header is still buffered
        auto r = zip.write(noise.data(), noise.size());
        ASSERT_FALSE(r.ok()) << level;
        EXPECT_EQ(r.error().text(), "I/O error: No space left on device") << level;
    }

    ZipWriter small(fd_, 6, 0);
    ASSERT_TRUE(small.add_folder("d/").ok());
    auto finished = small.finish();
    ASSERT_FALSE(finished.ok());
    EXPECT_EQ(finished.error().text(), "ZIP error: No space left on device");

    ZipWriter long_name(fd_, 6, 0);  // a header larger than the write buffer
    auto started = long_name.add_folder(std::string(9000, 'n') + "/");
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().kind(), CompressionError::Kind::Zip);
}

}  // namespace
}  // namespace vyn
