/*
 * Makes a uniquely named directory, deletes it on destruction, and gives tests small file helpers.
 * The fixture owns such a directory, enters it in SetUp and leaves it in TearDown, before the
 * member is destroyed. The constructor throws on failure, while the read and write helpers record
 * a test failure and carry on.
 */
#include "support/temp_dir.h"

#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/pagetrove-test-XXXXXX";
  // mkdtemp fills in the X characters in place, so tmpl then holds the real name.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave unreadable or unwritable entries behind; open them up before removing.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // chmod follows symbolic links, so they are skipped to spare their targets. A directory is
    // opened up before increment descends into it.
    if (!it->is_symlink(ec)) chmod(it->path().c_str(), it->is_directory(ec) ? 0755 : 0644);
  }
  // With ec, a failed removal does not throw out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  EXPECT_TRUE(out.good()) << "cannot write " << path;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::set<std::string> entriesOf(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.insert(std::move(name));
    }
    closedir(d);
  }
  return names;
}

bool fileExists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

void InTempWorkingDir::SetUp() {
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  oldCwd_ = cwd;
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
}

void InTempWorkingDir::TearDown() { ASSERT_EQ(chdir(oldCwd_.c_str()), 0); }
