// Plug-in mode exchange: parameters read bounded and terminated, the result written only when
// it fits both the size word and the real block.
#include "tv3app/plugin_exchange.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace tv3app {
namespace {

// A block as the host export module makes it.
class HostBlock {
 public:
  HostBlock(const std::string& name, size_t real_size, uint32_t size_word) : name_(name) {
    shm_unlink(HostBlockObjectName(name).c_str());
    int fd = shm_open(HostBlockObjectName(name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, off_t(real_size)), 0);
    data_ =
        static_cast<uint8_t*>(mmap(nullptr, real_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    close(fd);
    size_ = real_size;
    memcpy(data_, &size_word, 4);
  }
  ~HostBlock() {
    munmap(data_, size_);
    shm_unlink(HostBlockObjectName(name_).c_str());
  }
  uint8_t* data() { return data_; }
  uint32_t Word() const {
    uint32_t w;
    memcpy(&w, data_, 4);
    return w;
  }

 private:
  std::string name_;
  uint8_t* data_;
  size_t size_;
};

std::string Name(const char* tag) {
  return std::string("h16test-") + tag + "-" + std::to_string(getpid());
}

TEST(AppPluginExchange, ResultWrittenAtTheOffsets) {
  HostBlock b(Name("ok"), 1 << 20, 1 << 20);
  memset(b.data() + 32, 'x', 100);
  EXPECT_EQ(WriteHostResult(Name("ok"), "<job/>"), HostResult::Written);
  EXPECT_EQ(b.Word(), 1u);
  EXPECT_STREQ(reinterpret_cast<char*>(b.data() + 32), "<job/>");
}

TEST(AppPluginExchange, ResultThatDoesNotFitLeavesTheBlock) {
  struct Case {
    const char* what;
    size_t real;
    uint32_t word;
    size_t text;
    HostResult want;
  };
  const Case cases[] = {
      {"exactly fits", 4096, 64, 31, HostResult::Written},
      {"one byte over the size word", 4096, 64, 32, HostResult::TooLong},
      // The size word claims more than the block holds: the real size bounds the write.
      {"size word lies", 4096, 1 << 20, 5000, HostResult::TooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostBlock b(Name("fit"), c.real, c.word);
    EXPECT_EQ(WriteHostResult(Name("fit"), std::string(c.text, 'j')), c.want);
    EXPECT_EQ(b.Word(), c.want == HostResult::Written ? 1u : c.word);
  }
  EXPECT_EQ(WriteHostResult(Name("missing"), "x"), HostResult::NoBlock);
  EXPECT_EQ(WriteHostResult("", "x"), HostResult::NoBlock);
}

TEST(AppPluginExchange, ParametersAreBoundedAndTerminated) {
  HostBlock b(Name("par"), 4096, 1 << 20);  // size word far beyond the block
  memset(b.data() + 32, 'p', 4096 - 32);    // no terminator in the block
  std::vector<uint8_t> params;
  ASSERT_TRUE(ReadHostParameters(Name("par"), &params));
  EXPECT_EQ(params.size(), 4096u - 32 + 1);
  EXPECT_EQ(params.back(), 0);
  EXPECT_FALSE(ReadHostParameters(Name("none"), &params));
}

TEST(AppPluginExchange, NamesStayInsideTheUsersObjects) {
  std::string n = HostBlockObjectName("../../etc/x");
  EXPECT_EQ(n.find('/', 1), std::string::npos);
  EXPECT_EQ(n.rfind("/tv3-", 0), 0u);
}

}  // namespace
}  // namespace tv3app
