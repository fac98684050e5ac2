/*
 * Checks which messages reach a log file and in what form. The first test sets the path and level
 * through registry values and builds a new logger after each change; the second builds loggers
 * directly and writes from two threads. Both read the file back with Lines() and match whole
 * lines, time stamp included.
 */
#include "qvgridenc/logger.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "tv3test/support.h"

namespace {
using qvgridenc::detail::Logger;
namespace reg = platform::registry;
const char kKey[] = "SOFTWARE\\Debug\\qvgridenc";

std::vector<std::string> Lines(const std::string& path) {
  const std::vector<uint8_t> bytes = tv3test::ReadFile(path);
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(LoggerTest, TheRegistryLevelDecidesWhatIsWritten) {
  tv3test::ScopedRegistry registry;
  tv3test::TempDir dir;
  const std::string path = dir.File("grid.log");
  EXPECT_TRUE(Logger::FromRegistry()->GetPath().empty());  // no key: logging off
  ASSERT_TRUE(reg::CreateKey(reg::Root::LocalMachine, kKey));
  ASSERT_TRUE(reg::SetString(reg::Root::LocalMachine, kKey, "log_filename", path));
  {
    // Leaving this scope releases the logger before the file is read. At level 1 the message of
    // level 2 is dropped, so one line is expected.
    auto logger = Logger::FromRegistry();  // no "level": 1
    logger->Write(1, "error line");
    logger->Write(2, "timing line");
  }
  const auto lines = Lines(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      std::regex_match(lines[0], std::regex(R"(\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\]error line)")))
      << lines[0];
  // Level 0 drops even a level 1 message, and the count of 1 also shows that the earlier line is
  // kept.
  ASSERT_TRUE(reg::SetDword(reg::Root::LocalMachine, kKey, "level", 0));
  Logger::FromRegistry()->Write(1, "not written");
  EXPECT_EQ(Lines(path).size(), 1u);
}

TEST(LoggerTest, AMissingFolderLosesLinesQuietlyAndThreadsWriteWholeLines) {
  tv3test::TempDir dir;
  Logger lost(5, dir.File("no/such/folder/grid.log"));
  lost.Write(1, "lost");  // no error, nothing written
  const std::string path = dir.File("grid.log");
  Logger logger(2, path);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      // Two threads of 50 messages give 100 lines. The 200-character tail makes a line that
      // another thread broke into fail the pattern below.
      for (int i = 0; i < 50; ++i)
        logger.Write(2, "thread " + std::to_string(t) + std::string(200, 'x'));
    });
  for (auto& t : threads) t.join();
  const auto lines = Lines(path);
  ASSERT_EQ(lines.size(), 100u);
  for (const auto& line : lines)
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[[^\]]+\]thread [01]x{200})"))) << line;
}

}  // namespace
