// ZIP round trip: the input describes a small tree (see buildTree), which is written to disk,
// packed by zipit and read back by the test reader, written apart from the program's writer.
// The archive must hold exactly the tree: names in walk order, directories empty, file data equal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "archiving/zipit.h"
#include "common/file.h"
#include "support/zip_reader.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Node {
  std::string name;
  bool isDir = false;
  std::string data;
  std::vector<Node> children;
};

// Reads one record per node: a kind byte (low two bits: 0 file, 1 directory, 2 close the
// current directory), a name length byte, the name, and for a file a length byte and data.
// Names lose '/' and NUL bytes; "", "." and ".." and duplicates in one directory are dropped.
class TreeReader {
 public:
  explicit TreeReader(std::string_view in) : in_(in) {}

  void fill(Node& dir, int depth) {
    while (pos_ < in_.size() && nodes_ < 64) {
      unsigned kind = static_cast<unsigned char>(in_[pos_++]) & 3;
      if (kind >= 2) return;
      Node node;
      node.isDir = kind == 1;
      for (char c : take(byte() % 40)) {
        if (c != '/' && c != '\0') node.name.push_back(c);
      }
      if (!node.isDir) node.data = std::string(take(byte())) + std::string(byte() * 53, 'x');
      if (node.isDir && depth < 6) fill(node, depth + 1);
      bool taken = std::any_of(dir.children.begin(), dir.children.end(),
                               [&](const Node& n) { return n.name == node.name; });
      if (node.name.empty() || node.name == "." || node.name == ".." || taken) continue;
      ++nodes_;
      dir.children.push_back(std::move(node));
    }
  }

 private:
  size_t byte() { return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_++]) : 0; }
  std::string_view take(size_t n) {
    std::string_view s = in_.substr(std::min(pos_, in_.size()), n);
    pos_ += s.size();
    return s;
  }

  std::string_view in_;
  size_t pos_ = 0;
  int nodes_ = 0;
};

void writeTree(const std::string& path, const Node& dir) {
  check(!makeDir(path));
  for (const Node& child : dir.children) {
    std::string childPath = path + "/" + child.name;
    if (child.isDir) {
      writeTree(childPath, child);
    } else {
      auto fd = openFile(childPath, O_WRONLY | O_CREAT | O_TRUNC);
      check(fd.ok());
      check(!writeAll(fd->get(), child.data, childPath));
    }
  }
}

struct Expected {
  std::string name;
  std::string data;
};

// Each directory's entry, then its contents in byte-wise order, a directory's own right after it.
void walk(const std::string& name, const Node& dir, std::vector<Expected>& out) {
  out.push_back({name + "/", ""});
  std::vector<const Node*> sorted;
  for (const Node& child : dir.children) sorted.push_back(&child);
  std::sort(sorted.begin(), sorted.end(), [](const Node* a, const Node* b) { return a->name < b->name; });
  for (const Node* child : sorted) {
    if (child->isDir) {
      walk(name + "/" + child->name, *child, out);
    } else {
      out.push_back({name + "/" + child->name, child->data});
    }
  }
}

}  // namespace

// Every run works in a directory of its own, so names in the tree are relative and short.
std::string workDir;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = getenv("TMPDIR");
  workDir = std::string(tmp && *tmp ? tmp : "/tmp") + "/zip-roundtrip-XXXXXX";
  check(mkdtemp(workDir.data()) != nullptr);
  check(chdir(workDir.c_str()) == 0);
  std::atexit([] {
    if (chdir("/") == 0) (void)removeTree(workDir);  // a leftover temp dir is harmless
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Node root;
  TreeReader(std::string_view(reinterpret_cast<const char*>(data), size)).fill(root, 0);
  writeTree("news", root);

  check(!zipit("news", "news.zip"));
  auto entries = readZip("news.zip");
  check(entries.ok());
  std::vector<Expected> expected;
  walk("news", root, expected);
  check(entries->size() == expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const ZipEntryInfo& e = (*entries)[i];
    check(e.name == expected[i].name);
    check(e.data == expected[i].data);
    check(e.method == (e.name.back() == '/' ? 0 : 8));
  }

  check(!removeTree("news"));
  check(unlink("news.zip") == 0);
  return 0;
}
