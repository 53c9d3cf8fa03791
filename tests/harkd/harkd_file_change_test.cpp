// A file that changes size between being opened and being read is sent as
// it was read: the frame's length is the number of bytes that follow it, and
// the stream stays in step for the next frame.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "tests/harkd/file_change_hook.h"
#include "tests/harkd/fixture.h"

namespace harkd_test {
namespace {

struct ChangeCase {
    const char *name;
    size_t size;      // when the library opens it
    off_t changedTo;  // just before the library reads it
    int expected;
    size_t sent;  // payload bytes of the frame
};

const ChangeCase kChanges[] = {
    {"shrinks_to_half", 6000, 3000, 0, 3000},
    {"shrinks_to_one_byte", 6000, 1, 0, 1},
    {"largest_shrinks", 65535, 100, 0, 100},
    {"shrinks_to_nothing", 6000, 0, -EINVAL, 0},
    {"grows", 100, 5000, 0, 100},
    {"grows_past_the_limit", 60000, 70000, 0, 60000},
};

Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + 5);
    return b;
}

class FileChangeTest : public ConnectedTest, public ::testing::WithParamInterface<ChangeCase> {
protected:
    hushtone_test::TempDir files_;
};

TEST_P(FileChangeTest, FileIsSentAsRead) {
    const ChangeCase &c = GetParam();
    const std::string path = files_.file("model.bin");
    const Bytes contents = pattern(c.size);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    close(fd);

    ChangeFileOnFirstRead(path.c_str(), c.changedTo);
    EXPECT_EQ(harkd_load_language_model(path.c_str()), c.expected);
    ASSERT_TRUE(FileChanged()) << "the file was never read";
    if (c.expected == 0) {
        Bytes header;
        ASSERT_TRUE(peer_->ReadExact(4, &header));
        Bytes expectedHeader{0x01, 0x01, static_cast<uint8_t>(c.sent >> 8),
                             static_cast<uint8_t>(c.sent)};
        EXPECT_EQ(Hex(header), Hex(expectedHeader));
        Bytes body;
        ASSERT_TRUE(peer_->ReadExact(c.sent, &body));
        EXPECT_TRUE(body == Bytes(contents.begin(), contents.begin() + c.sent));
    }
    ExpectNothingWritten();
}

INSTANTIATE_TEST_SUITE_P(All, FileChangeTest, ::testing::ValuesIn(kChanges),
                         [](const ::testing::TestParamInfo<ChangeCase> &i) {
                             return std::string(i.param.name);
                         });

}  // namespace
}  // namespace harkd_test
