// Which entries of a listing are lists, and which lists give one directory name between them.
#include "lists/working_dir.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

using Tasks = std::vector<std::pair<std::string, std::string>>;  // fname, nameClash

struct Case {
  const char* what;
  std::vector<DirEntry> listing;  // in listing order; none of them exists in the empty directory
  Tasks tasks;
};

DirEntry file(const char* name) { return {name, false, std::nullopt}; }
DirEntry dir(const char* name) { return {name, true, std::nullopt}; }

const std::string kBoth = " both give the name urls (rename one)";
const std::string kAll = " all give the name urls (rename all but one)";

const Case kCases[] = {
    {"a dated copy beside the list",
     {file("urls.2023.txt"), file("urls.txt")},
     {{"urls.2023.txt", "urls.2023.txt and urls.txt" + kBoth}, {"urls.txt", "urls.txt and urls.2023.txt" + kBoth}}},
    // A list "urls.zip" would be its own archive target and fails by itself; it still gives the
    // name, so "urls.txt" cannot archive over it.
    {"lists without an extension and named like the archive",
     {file("urls"), file("urls.txt"), file("urls.zip")},
     {{"urls", "urls, urls.txt and urls.zip" + kAll},
      {"urls.txt", "urls.txt, urls and urls.zip" + kAll},
      {"urls.zip", "urls.zip, urls and urls.txt" + kAll}}},
    // Neither a directory nor the program's own files are lists, and an empty name is no name.
    {"what gives no name",
     {file(".hidden"), file(".pagetrove-urls.lock"), file(".urls.txt.swp"), file("pagetrove.log"), dir("urls"),
      file("urls.txt"), file("vip.txt")},
     {{".hidden", ""}, {".urls.txt.swp", ""}, {"urls.txt", ""}, {"vip.txt", ""}}},
    {"five others are all named",
     {file("urls.1"), file("urls.2"), file("urls.3"), file("urls.4"), file("urls.5"), file("urls.txt")},
     {{"urls.1", "urls.1, urls.2, urls.3, urls.4, urls.5 and urls.txt" + kAll},
      {"urls.2", "urls.2, urls.1, urls.3, urls.4, urls.5 and urls.txt" + kAll},
      {"urls.3", "urls.3, urls.1, urls.2, urls.4, urls.5 and urls.txt" + kAll},
      {"urls.4", "urls.4, urls.1, urls.2, urls.3, urls.5 and urls.txt" + kAll},
      {"urls.5", "urls.5, urls.1, urls.2, urls.3, urls.4 and urls.txt" + kAll},
      {"urls.txt", "urls.txt, urls.1, urls.2, urls.3, urls.4 and urls.5" + kAll}}},
    {"past five others, four are named",
     {file("urls.1"), file("urls.2"), file("urls.3"), file("urls.4"), file("urls.5"), file("urls.6"), file("urls.txt")},
     {{"urls.1", "urls.1, urls.2, urls.3, urls.4, urls.5 and 2 more lists" + kAll},
      {"urls.2", "urls.2, urls.1, urls.3, urls.4, urls.5 and 2 more lists" + kAll},
      {"urls.3", "urls.3, urls.1, urls.2, urls.4, urls.5 and 2 more lists" + kAll},
      {"urls.4", "urls.4, urls.1, urls.2, urls.3, urls.5 and 2 more lists" + kAll},
      {"urls.5", "urls.5, urls.1, urls.2, urls.3, urls.4 and 2 more lists" + kAll},
      {"urls.6", "urls.6, urls.1, urls.2, urls.3, urls.4 and 2 more lists" + kAll},
      {"urls.txt", "urls.txt, urls.1, urls.2, urls.3, urls.4 and 2 more lists" + kAll}}},
};

class ListTasks : public InTempWorkingDir {};

TEST_F(ListTasks, ListsOfOneNameEachNameTheOthers) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Tasks got;
    for (const auto& task : listTasks(c.listing)) got.emplace_back(task.fname, task.nameClash);
    EXPECT_EQ(got, c.tasks);
  }
}

}  // namespace
