// Runs of bytes copied from file to file by the kernel, and where that is left to memory.
#include "core/files/kernel_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "tests/support/testsupport.h"

using namespace gemftools;

namespace {

Bytes pattern(size_t n) {
  Bytes b(n);
  uint32_t v = 12345;
  for (auto& c : b) c = static_cast<uint8_t>((v = v * 1103515245 + 12345) >> 16);
  return b;
}

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// A run between places at different offsets within a page lands byte for byte where it was asked
// to; asking past the input's end copies what is there and says so; a pipe is no file to copy to.
TEST(KernelCopy, CopiesRunsAndSaysWhyItStopped) {
  TempDir dir;
  const Bytes src = pattern(300000);
  writefile(dir / "in", src);
  Fd in(::open((dir / "in").c_str(), O_RDONLY));
  Fd out(::open((dir / "out").c_str(), O_RDWR | O_CREAT, 0644));
  ASSERT_GE(in.fd, 0);
  ASSERT_GE(out.fd, 0);

  KernelCopied c = kernelcopy(in.fd, 1234, out.fd, 5678, 200000);
  EXPECT_EQ(c.stop, KernelCopied::Stop::finished);
  EXPECT_EQ(c.bytes, 200000u);
  Bytes got = readfile(dir / "out");
  ASSERT_EQ(got.size(), 5678u + 200000u);
  EXPECT_TRUE(std::equal(got.begin() + 5678, got.end(), src.begin() + 1234));

  c = kernelcopy(in.fd, 250000, out.fd, 0, 80000);
  EXPECT_EQ(c.stop, KernelCopied::Stop::source_ended);
  EXPECT_EQ(c.bytes, 50000u);
  got = readfile(dir / "out");
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 50000, src.begin() + 250000));

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Fd reader(p[0]), writer(p[1]);
  c = kernelcopy(in.fd, 0, writer.fd, 0, 70000);
  EXPECT_EQ(c.stop, KernelCopied::Stop::refused);
  EXPECT_EQ(c.bytes, 0u);
}

// Short runs never suit the kernel; on ext4 and tmpfs (which copy through the page cache) no run
// does, wherever it lies within its pages.
TEST(KernelCopy, RunsGoThroughMemoryWhereTheKernelWouldOnlyCopyThem) {
  TempDir dir;
  writefile(dir / "out", Bytes(10, 0));
  Fd out(::open((dir / "out").c_str(), O_RDWR));
  ASSERT_GE(out.fd, 0);
  EXPECT_FALSE(kernelcopysuits(out.fd, 0, 0, KERNEL_COPY_MIN - 1));
  struct statfs fs {};
  ASSERT_EQ(::fstatfs(out.fd, &fs), 0);
  const auto type = static_cast<uint64_t>(fs.f_type) & 0xffffffffu;
  if (type != 0xef53 && type != 0x01021994)
    GTEST_SKIP() << "temporary folder on another file system";
  EXPECT_FALSE(kernelcopysuits(out.fd, 0, 0, uint64_t{1} << 30));
  EXPECT_FALSE(kernelcopysuits(out.fd, 4096, 8192, uint64_t{1} << 20));
  EXPECT_FALSE(kernelcopysuits(out.fd, 100, 5000, uint64_t{1} << 20));
}
