// The pages the side-by-side benchmark (bench/run.sh) serves: HTML-like, each one distinct, and
// about as compressible as real article pages (Deflate level 6 shrinks them to roughly a third).
//
//   corpus_gen DIR SMALL LARGE [HUGE]
//
// writes DIR/s/1.html … DIR/s/SMALL.html of 7–9 KiB each, DIR/l/1.html … DIR/l/LARGE.html of
// about 1 MiB each and DIR/h/1.html … DIR/h/HUGE.html of about 60 MiB each. The same arguments
// always give the same bytes, so runs compare.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// splitmix64: fast, and good enough to make every page different.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }

 private:
  uint64_t state_;
};

class PageWriter {
 public:
  PageWriter() : rng_(7) {
    const char* syllables[] = {"ka", "lo", "mi", "ren", "tas", "ve", "dor", "pin", "sul", "ga", "the", "an",
                               "in", "or", "es", "ti", "um", "pra", "str", "ex", "co", "de", "ne", "ly"};
    for (int i = 0; i < 4000; i++) {
      std::string w;
      int n = 1 + static_cast<int>(rng_.below(4));
      for (int j = 0; j < n; j++) w += syllables[rng_.below(24)];
      words_.push_back(w);
    }
    // What every page of a site repeats: the menu.
    for (int i = 0; i < 24; i++) {
      const std::string& w = words_[rng_.below(400)];
      menu_ += "<li class=\"menu-item\"><a href=\"/section/" + w + "/\">" + w + "</a></li>\n";
    }
  }

  // A page of about `target` bytes; `n` and the running generator make it unlike any other.
  std::string page(int n, size_t target) {
    std::string p;
    p.reserve(target + 4096);
    p += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>";
    sentence(p, 6);
    p += " | Example News</title>\n<link rel=\"stylesheet\" href=\"/static/main.";
    hex(p, 8);
    p += ".css\">\n<script>gtag('config','G-";
    hex(p, 10);
    p += "');</script>\n</head>\n<body class=\"page page-" + std::to_string(n) + "\">\n<nav><ul>\n";
    p += menu_;
    p += "</ul></nav>\n<main><article>\n<h1>";
    sentence(p, 8);
    p += "</h1>\n";
    static const char footer[] =
        "</article></main>\n<footer><p>&copy; Example News. All rights reserved.</p></footer>\n</body>\n</html>\n";
    size_t room = target > sizeof footer ? target - sizeof footer : 0;
    while (p.size() < room) {
      p += "<p>";
      sentence(p, 10 + static_cast<int>(rng_.below(50)));
      if (rng_.below(3) == 0) {
        p += " <a href=\"/";
        p += word();
        p += '/';
        p += std::to_string(rng_.below(100000));
        p += ".html\">";
        p += word();
        p += "</a>";
      }
      p += "</p>\n";
    }
    if (p.size() > room) p.resize(room);
    p += footer;
    return p;
  }

 private:
  // Cubed uniform index: a few words are very common, as in natural text.
  const std::string& word() {
    double u = static_cast<double>(rng_.next() >> 11) / 9007199254740992.0;
    size_t i = static_cast<size_t>(static_cast<double>(words_.size()) * u * u * u);
    return words_[i < words_.size() ? i : words_.size() - 1];
  }
  void sentence(std::string& out, int words) {
    out += word();
    for (int i = 1; i < words; i++) {
      out += rng_.below(12) == 0 ? ", " : " ";
      out += word();
    }
    out += '.';
  }
  void hex(std::string& out, int digits) {
    for (int i = 0; i < digits; i++) out += "0123456789abcdef"[rng_.below(16)];
  }

  Rng rng_;
  std::vector<std::string> words_;
  std::string menu_;
};

bool writeFile(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

bool makeDir(const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s DIR SMALL LARGE [HUGE]\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  int small = std::atoi(argv[2]);
  int large = std::atoi(argv[3]);
  int huge = argc == 5 ? std::atoi(argv[4]) : 0;
  if (!makeDir(dir) || !makeDir(dir + "/s") || !makeDir(dir + "/l") || !makeDir(dir + "/h")) {
    std::perror(dir.c_str());
    return 1;
  }
  PageWriter writer;
  Rng sizes(11);
  for (int i = 1; i <= small; i++) {
    std::string path = dir + "/s/" + std::to_string(i) + ".html";
    if (!writeFile(path, writer.page(i, 7 * 1024 + sizes.below(2 * 1024)))) return std::perror(path.c_str()), 1;
  }
  for (int i = 1; i <= large; i++) {
    std::string path = dir + "/l/" + std::to_string(i) + ".html";
    if (!writeFile(path, writer.page(i, 1024 * 1024 - 64 * 1024 + sizes.below(128 * 1024)))) {
      return std::perror(path.c_str()), 1;
    }
  }
  for (int i = 1; i <= huge; i++) {
    std::string path = dir + "/h/" + std::to_string(i) + ".html";
    if (!writeFile(path, writer.page(i, 60 * 1024 * 1024 - 512 * 1024 + sizes.below(1024 * 1024)))) {
      return std::perror(path.c_str()), 1;
    }
  }
  return 0;
}
