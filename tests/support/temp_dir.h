// A fresh directory under $TMPDIR (or /tmp) for one test, removed with everything in it.
#pragma once

#include <set>
#include <string>

#include <gtest/gtest.h>

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/name
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A fixture whose tests run in a fresh TempDir, dir_, as their working directory, as the
// program runs in its own; the earlier working directory is back after each test.
class InTempWorkingDir : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  TempDir dir_;

 private:
  std::string oldCwd_;
};

// Whole-file helpers for tests; they fail the current test on error.
void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
bool fileExists(const std::string& path);
// The names in dir but "." and ".."; none when it cannot be read.
std::set<std::string> entriesOf(const std::string& dir);
