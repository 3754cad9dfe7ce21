// Compression speed and size on generated HTML pages, to choose the Deflate level.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPAGETROVE_BENCH=ON
//   ninja -C build-bench zip_bench && build-bench/bench/zip_bench [pages] [dir]
//
// For each zlib level (and libdeflate's, when built with it), and for the compressor of pages
// whole in memory (ISA-L level 1), it prints MB/s of pages in and
// compressed size / page size, over `pages` pages (default 2000) of 8-120 KB. Then it writes
// the pages into dir (default a fresh directory under /tmp) and times zipit on it, which adds
// reading, CRC, headers and writing to the compression.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "archiving/deflate_entry.h"
#include "archiving/zipit.h"
#include "common/file.h"

#ifdef PAGETROVE_BENCH_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace {

// Pages in the shape of real sites: a shared head and navigation, article text drawn from a
// skewed vocabulary, links with varying paths, inline script and JSON, and tracking ids that
// do not repeat.
class PageGen {
 public:
  explicit PageGen(uint32_t seed) : rng_(seed) {
    const char* syllables[] = {"ka", "lo", "mi", "ren", "tas", "ve", "dor", "pin", "sul", "ga", "the", "an",
                               "in", "or", "es", "ti", "um", "pra", "str", "ex", "co", "de", "ne", "ly"};
    for (int i = 0; i < 4000; i++) {
      std::string w;
      int n = 1 + static_cast<int>(rng_() % 4);
      for (int j = 0; j < n; j++) w += syllables[rng_() % 24];
      words_.push_back(w);
    }
    // What every page of a site repeats: inline styles, the menu and the footer.
    siteStyle_ = "<style>\n";
    for (int i = 0; i < 120; i++) {
      siteStyle_ += "." + word() + "-" + word() + "{margin:" + std::to_string(rng_() % 24) + "px " +
                    std::to_string(rng_() % 24) + "px;color:#" + hex(6) + ";font-size:" + std::to_string(10 + rng_() % 14) +
                    "px;display:" + (rng_() % 2 ? "flex" : "block") + "}\n";
    }
    siteStyle_ += "</style>\n";
    for (int i = 0; i < 60; i++) {
      std::string w = word();
      siteMenu_ += "  <li class=\"menu-item menu-item-type-taxonomy\"><a class=\"menu-link\" href=\"https://news.example.com/section/" +
                   w + "/\">" + w + "</a></li>\n";
    }
    for (int i = 0; i < 30; i++) {
      siteFooter_ += "<li><a href=\"/about/" + word() + "\" rel=\"nofollow\">" + sentence(3) + "</a></li>\n";
    }
  }

  std::string page(int n) {
    std::string p;
    p += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    p += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    p += "<title>" + sentence(6) + " | Example News</title>\n";
    p += "<link rel=\"stylesheet\" href=\"/static/css/main." + hex(8) + ".css\">\n";
    p += siteStyle_;
    p += "<script async src=\"https://www.googletagmanager.com/gtag/js?id=G-" + hex(10) + "\"></script>\n";
    p += "<script>window.dataLayer=window.dataLayer||[];function gtag(){dataLayer.push(arguments);}"
         "gtag('js',new Date());gtag('config','G-" + hex(10) + "');</script>\n</head>\n";
    p += "<body class=\"page page-" + std::to_string(n) + "\">\n<header class=\"site-header\"><nav><ul>\n";
    p += siteMenu_;
    p += "</ul></nav></header>\n<main id=\"content\">\n<article>\n<h1>" + sentence(8) + "</h1>\n";
    int paragraphs = 4 + static_cast<int>(rng_() % 60);
    for (int i = 0; i < paragraphs; i++) {
      p += "<p>" + sentence(20 + static_cast<int>(rng_() % 60));
      if (rng_() % 3 == 0) p += " <a href=\"/" + word() + "/" + std::to_string(rng_() % 100000) + ".html\">" + word() + "</a>";
      p += "</p>\n";
      if (rng_() % 8 == 0) {
        p += "<figure><img src=\"/img/" + hex(16) + ".jpg\" alt=\"" + sentence(5) + "\" width=\"800\" height=\"450\">"
             "<figcaption>" + sentence(10) + "</figcaption></figure>\n";
      }
    }
    p += "</article>\n<aside class=\"related\"><ul>\n";
    for (int i = 0; i < 10; i++) {
      p += "<li><a href=\"/article/" + std::to_string(rng_() % 1000000) + "\" data-track=\"" + hex(12) + "\">" +
           sentence(7) + "</a></li>\n";
    }
    p += "</ul></aside>\n</main>\n<script type=\"application/ld+json\">{\"@context\":\"https://schema.org\","
         "\"@type\":\"NewsArticle\",\"headline\":\"" + sentence(8) + "\",\"datePublished\":\"2021-03-0" +
         std::to_string(1 + rng_() % 9) + "T0" + std::to_string(rng_() % 10) + ":00:00Z\"}</script>\n";
    p += "<footer><ul>\n" + siteFooter_ + "</ul><p>&copy; Example News. All rights reserved.</p></footer>\n</body>\n</html>\n";
    return p;
  }

 private:
  // Zipf-like: low indices are far more common, as in natural text.
  const std::string& word() {
    double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    size_t i = static_cast<size_t>(words_.size() * u * u * u);
    return words_[i < words_.size() ? i : words_.size() - 1];
  }
  std::string sentence(int n) {
    std::string s = word();
    for (int i = 1; i < n; i++) s += (rng_() % 12 == 0 ? ", " : " ") + word();
    return s + ".";
  }
  std::string hex(int n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; i++) s += digits[rng_() % 16];
    return s;
  }

  std::mt19937 rng_;
  std::vector<std::string> words_;
  std::string siteStyle_;
  std::string siteMenu_;
  std::string siteFooter_;
};

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void report(const char* what, int level, double in, double out, double secs) {
  std::printf("%-10s level %2d  %8.1f MB/s  ratio %.4f  (%.0f MB in %.2f s)\n", what, level, in / 1e6 / secs,
              out / in, in / 1e6, secs);
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::string dir = argc > 2 ? argv[2] : "";

  PageGen gen(42);
  std::vector<std::string> pages;
  double total = 0;
  for (int i = 0; i < count; i++) {
    pages.push_back(gen.page(i + 1));
    total += pages.back().size();
  }
  std::printf("%d pages, %.1f MB, %.1f KB on average\n", count, total / 1e6, total / count / 1e3);

  std::string out;
  for (int level = 1; level <= 9; level++) {
    Deflater d(level);
    double compressed = 0;
    auto start = std::chrono::steady_clock::now();
    for (const auto& p : pages) {
      out.clear();
      if (auto err = d.add(p, out)) return std::fprintf(stderr, "%s\n", err->text.c_str()), 1;
      auto sums = d.finish(out);
      if (!sums) return std::fprintf(stderr, "%s\n", sums.error().text.c_str()), 1;
      compressed += sums->compressedSize;
    }
    report("zlib", level, total, compressed, seconds(start));
  }

#ifdef PAGETROVE_BENCH_LIBDEFLATE
  for (int level : {1, 3, 4, 5, 6, 7, 9, 12}) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    double compressed = 0;
    auto start = std::chrono::steady_clock::now();
    for (const auto& p : pages) {
      out.resize(libdeflate_deflate_compress_bound(c, p.size()));
      compressed += libdeflate_deflate_compress(c, p.data(), p.size(), out.data(), out.size());
      // The ZIP headers need the CRC as well; zlib's Deflater computes it in the timed loop too.
      (void)libdeflate_crc32(0, p.data(), p.size());
    }
    report("libdeflate", level, total, compressed, seconds(start));
    libdeflate_free_compressor(c);
  }
#endif


  // What the program uses for a page whole in memory (ISA-L, level 1).
  {
    double compressed = 0;
    auto start = std::chrono::steady_clock::now();
    for (const auto& p : pages) {
      auto sums = deflateWhole(p, out);
      if (!sums) return std::fprintf(stderr, "%s\n", sums.error().text.c_str()), 1;
      compressed += sums->compressedSize;
      out.clear();
    }
    report("whole (isa-l)", 1, total, compressed, seconds(start));
  }
  // The whole path, with the level the program uses.
  if (dir.empty()) {
    char tmpl[] = "/tmp/zip-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return std::perror("mkdtemp"), 1;
    dir = tmpl;
  }
  std::string news = joinPath(dir, "news");
  if (auto err = makeDir(news)) return std::fprintf(stderr, "%s\n", err->text.c_str()), 1;
  for (int i = 0; i < count; i++) {
    std::string path = joinPath(news, std::to_string(i + 1) + ".html");
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return std::perror(path.c_str()), 1;
    std::fwrite(pages[i].data(), 1, pages[i].size(), f);
    std::fclose(f);
  }
  std::string target = joinPath(dir, "news.zip");
  auto start = std::chrono::steady_clock::now();
  if (auto err = zipit(news, target)) return std::fprintf(stderr, "%s\n", err->text.c_str()), 1;
  double secs = seconds(start);
  struct stat st;
  stat(target.c_str(), &st);
  report("zipit", kDeflateLevel, total, static_cast<double>(st.st_size), secs);
  if (argc <= 2) (void)removeTree(dir);
  return 0;
}
