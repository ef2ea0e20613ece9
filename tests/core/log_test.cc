#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/log/logger.h"

namespace tarsel::log {
namespace {

using namespace std::chrono_literals;

TEST(Quote, EscapesAsGoQuoteDoes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain /path", R"("plain /path")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
      // Bytes that are not UTF-8, alone or in a cut sequence.
      {"a\xff"
       "b",
       R"("a\xffb")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate
      // Printable runes stay as they are, U+FFFD written out included.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd\""},
      // Non-printable runes: spaces other than U+0020, separators, format
      // and private-use characters, unassigned code points.
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xe3\x80\x80", R"("\u3000")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
  };
  for (const Case& tc : cases) EXPECT_EQ(Quote(tc.in), tc.want) << tc.want;
}

TEST(IsPrint, FollowsTheUnicodeCategories) {
  for (char32_t r : {U' ', U'~', U'a', U'\u00e9', U'\u0301' /* mark */,
                     U'\u20ac', U'\u4e2d', U'\U0001f600', U'\ufffd'})
    EXPECT_TRUE(IsPrint(r)) << static_cast<uint32_t>(r);
  for (char32_t r :
       {U'\0', U'\x1f', U'\x7f', U'\u00a0', U'\u00ad' /* Cf */, U'\u2028',
        U'\u3000', U'\ue000', U'\U0010ffff', char32_t{0x0378} /* unassigned */})
    EXPECT_FALSE(IsPrint(r)) << static_cast<uint32_t>(r);
}

TEST(Numbers, WrittenAsTheReferenceLoggerWritesThem) {
  struct Case {
    double v;
    std::string json, text;
  };
  const Case cases[] = {
      {0, "0", "0"},
      {-0.0, "-0", "-0"},
      {1, "1", "1"},
      {0.5, "0.5", "0.5"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "0.00001", "1e-05"},
      {1e-6, "0.000001", "1e-06"},
      {1e-7, "1e-7", "1e-07"},
      {1.5e-9, "1.5e-9", "1.5e-09"},
      {1e-10, "1e-10", "1e-10"},
      {5e-324, "5e-324", "5e-324"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {123456, "123456", "123456"},
      {1234567, "1234567", "1.234567e+06"},
      {1e20, "100000000000000000000", "1e+20"},
      {1e21, "1e+21", "1e+21"},
      {-2.5e22, "-2.5e+22", "-2.5e+22"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308",
       "1.7976931348623157e+308"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(FormatJSONNumber(tc.v), tc.json) << tc.json;
    EXPECT_EQ(FormatTextNumber(tc.v), tc.text) << tc.json;
  }
}

// Everything the file received, as one text.
std::string Contents(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
    out.append(buf, n);
  return out;
}

TEST(Lines, NumbersAndQuotedValuesInBothFormats) {
  FILE* json = std::tmpfile();
  FILE* text = std::tmpfile();
  ASSERT_NE(json, nullptr);
  ASSERT_NE(text, nullptr);
  const double nan = std::nan("");
  NewJSONLogger(json, Level::kInfo)
      .Info("m", {{"sample_ratio", 0.0001},
                  {"tiny", 1e-7},
                  {"nan", nan},
                  {"inf", -std::numeric_limits<double>::infinity()}});
  NewTextLogger(text, Level::kInfo)
      .Info("m", {{"ratio", 0.0001},
                  {"big", 1234567.0},
                  {"nbsp",
                   "a\xc2\xa0"
                   "b"},
                  {"ctl", "x\vy"},
                  {"ok", "caf\xc3\xa9"}});
  std::string j = Contents(json), t = Contents(text);
  EXPECT_NE(j.find(R"("sample_ratio":0.0001,"tiny":1e-7,)"
                   R"("nan":"!ERROR:json: unsupported value: NaN",)"
                   R"("inf":"!ERROR:json: unsupported value: -Inf"})"),
            std::string::npos)
      << j;
  EXPECT_NE(t.find(" INFO m ratio=0.0001 big=1.234567e+06 "
                   R"(nbsp="a\u00a0b" ctl="x\vy" ok=café)"
                   "\n"),
            std::string::npos)
      << t;
  std::fclose(json);
  std::fclose(text);
}

// Bound attributes keep their own copies (the caller's strings are gone when
// the record is written), come out oldest first before the record's own, and
// are escaped like record attributes; siblings share only their parent's.
TEST(Lines, BoundAttributesInBothFormats) {
  struct Case {
    Logger (*make)(FILE*, Level, size_t);
    std::string derived, sibling;
  };
  const Case cases[] = {
      {NewJSONLogger,
       R"(,"level":"INFO","msg":"m","component":"c",)"
       "\"request_id\":\"id \\\"q\\\"\xEF\xBF\xBD\","
       R"("list":["a","b c"],"n":3,"k":"v"})"
       "\n",
       R"(,"level":"WARN","msg":"s","component":"c","other":true})"
       "\n"},
      {NewTextLogger,
       R"( INFO m component=c request_id="id \"q\"\xff" list="[a b c]" n=3 k=v)"
       "\n",
       " WARN s component=c other=true\n"},
  };
  for (const Case& tc : cases) {
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    Logger base =
        tc.make(f, Level::kInfo, kMaxTextValueBytes).With({"component", "c"});
    Logger derived;
    {
      std::string id = "id \"q\"\xff";
      std::vector<std::string> list = {"a", "b c"};
      derived = base.With({"request_id", id}).With({"list", list});
      id.assign(id.size(), 'X');
      list.assign(2, "gone");
    }
    derived = derived.With({"n", 3});
    base.With({"other", true}).Warn("s");
    derived.Debug("disabled", {{"k", "v"}});
    derived.Info("m", {{"k", "v"}});
    std::string got = Contents(f);
    std::fclose(f);
    // Each line after its time stamp: the JSON lines from their level, the
    // text lines ("2006/01/02 15:04:05 LEVEL ...") from their second blank.
    std::vector<std::string> records;
    for (size_t at = 0, nl; (nl = got.find('\n', at)) != std::string::npos;
         at = nl + 1) {
      std::string line = got.substr(at, nl + 1 - at);
      size_t from = tc.make == NewJSONLogger
                        ? line.find(",\"level\"")
                        : line.find(' ', line.find(' ') + 1);
      records.push_back(from == std::string::npos ? line : line.substr(from));
    }
    EXPECT_EQ(records, (std::vector<std::string>{tc.sibling, tc.derived}));
  }
}

// Peer-supplied text (a collector's error, a header list, a method) is cut
// to a bound in every line, on a character boundary, and the cut is said.
TEST(Lines, LongTextValuesAreCutAndMarked) {
  const std::string big(5000, 'x');
  // 1023 ASCII bytes, then a two-byte letter across the 1 KiB line.
  const std::string straddling = std::string(1023, 'a') + "\xc3\xbc" + "zz";
  const std::vector<std::string> many(300, std::string(10, 'h'));
  const std::vector<std::string> few = {"a", "b"};
  struct Case {
    std::string name;
    Attr attr;
    std::string want_json;  // the attribute as the JSON line writes it
  };
  const Case cases[] = {
      {"short text", {"v", "short"}, R"("v":"short")"},
      {"exactly the bound",
       {"v", std::string_view(big).substr(0, 1024)},
       "\"v\":\"" + big.substr(0, 1024) + "\""},
      {"long text",
       {"v", big},
       "\"v\":\"" + big.substr(0, 1024) + "...(cut 3976 bytes)\""},
      {"cut inside a letter",
       {"v", straddling},
       "\"v\":\"" + std::string(1023, 'a') + "...(cut 4 bytes)\""},
      {"short list", {"v", few}, R"("v":["a","b"])"},
      {"long list",
       {"v", many},
       [&] {
         std::string w = "\"v\":[";
         for (int i = 0; i < 102; ++i) w += "\"hhhhhhhhhh\",";
         w += "\"hhhh...(cut 6 bytes)\",\"...(cut 197 items)\"]";
         return w;
       }()},
  };
  for (const Case& tc : cases) {
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    Logger logger = NewJSONLogger(f, Level::kInfo);
    logger.Info("m", {tc.attr});
    logger.With(tc.attr).Info("bound");
    const std::string got = Contents(f);
    std::fclose(f);
    EXPECT_NE(got.find(",\"msg\":\"m\"," + tc.want_json + "}\n"),
              std::string::npos)
        << tc.name << ": " << got.substr(0, 300);
    EXPECT_NE(got.find(",\"msg\":\"bound\"," + tc.want_json + "}\n"),
              std::string::npos)
        << tc.name;
  }
  // The text lines take the same bound, and a logger may set its own.
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  NewTextLogger(f, Level::kInfo, 4).Info("m", {{"v", "abcdefgh"}});
  EXPECT_NE(Contents(f).find(" INFO m v=\"abcd...(cut 4 bytes)\"\n"),
            std::string::npos);
  std::fclose(f);
}

// Each line reaches the stream in one write, so that two writers on one
// pipe (the gateway and a child sharing standard output) never split each
// other's lines, even when the stream's own buffer is smaller than a line.
// A packet-mode pipe hands the reader one write per read, which shows each
// write as it was made.
TEST(Lines, EachLineIsOneWriteUnderConcurrentWriters) {
  for (const bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "queued" : "direct");
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_DIRECT), 0);
    std::vector<std::string> writes;
    std::thread reader([&] {
      char buf[65536];
      for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        writes.emplace_back(buf, static_cast<size_t>(n));
    });
    constexpr int kWriters = 4, kLines = 100;
    {
      std::vector<std::thread> writers;
      std::vector<FILE*> files;
      std::vector<std::vector<char>> buffers(kWriters, std::vector<char>(256));
      for (int w = 0; w < kWriters; ++w) {
        FILE* file = fdopen(dup(fds[1]), "w");
        ASSERT_NE(file, nullptr);
        // A buffer far smaller than a line: stdio would write it in pieces.
        setvbuf(file, buffers[w].data(), _IOFBF, buffers[w].size());
        files.push_back(file);
        writers.emplace_back([file, w, queued] {
          Logger logger =
              queued ? NewQueuedJSONLogger(file, Level::kInfo,
                                           kMaxTextValueBytes, kQueueBytes)
                     : NewJSONLogger(file, Level::kInfo);
          // Lines of about 3 KiB, within what a pipe writes at once.
          const std::string text(1000, static_cast<char>('a' + w));
          for (int i = 0; i < kLines; ++i)
            logger.Info("m", {{"w", text}, {"x", text}, {"y", text}});
        });
      }
      for (std::thread& t : writers) t.join();
      for (FILE* file : files) std::fclose(file);
    }
    close(fds[1]);
    reader.join();
    close(fds[0]);
    std::map<char, int> whole;
    for (const std::string& write : writes) {
      ASSERT_TRUE(write.starts_with("{\"time\":\"") && write.ends_with("}\n"))
          << "a line was written in pieces: " << write.substr(0, 80);
      const size_t v = write.find(",\"w\":\"");
      ASSERT_NE(v, std::string::npos);
      const std::string text(1000, write[v + 6]);
      EXPECT_EQ(write.substr(v), ",\"w\":\"" + text + "\",\"x\":\"" + text +
                                     "\",\"y\":\"" + text + "\"}\n");
      ++whole[write[v + 6]];
    }
    EXPECT_EQ(writes.size(), size_t{kWriters * kLines});
    for (int w = 0; w < kWriters; ++w)
      EXPECT_EQ(whole[static_cast<char>('a' + w)], kLines);
  }
}

// A reader that stops reading without closing the stream (a stuck log
// shipper) holds up no caller of a queued logger: lines beyond the queue's
// bound are dropped, and once the reader reads again notice lines say how
// many. The rest arrive whole and in order.
TEST(Lines, QueuedLoggerDropsAndCountsWhatAStuckReaderCannotTake) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  fcntl(fds[1], F_SETPIPE_SZ, 4096);  // fills after a few lines
  FILE* file = fdopen(fds[1], "w");
  ASSERT_NE(file, nullptr);
  constexpr int kLines = 2000;
  std::optional<Logger> logger =
      NewQueuedJSONLogger(file, Level::kInfo, kMaxTextValueBytes, 16 << 10);
  // Without the queue the first full pipe would block this for good.
  auto stuck = std::async(std::launch::async, [&] {
    for (int i = 0; i < kLines; ++i)
      logger->Info("line", {{"n", i}, {"pad", std::string(100, 'p')}});
  });
  ASSERT_EQ(stuck.wait_for(60s), std::future_status::ready)
      << "a caller waited for the stuck reader";

  std::string got;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<size_t>(n));
  });
  logger.reset();  // writes what is queued, the last count included
  std::fclose(file);
  reader.join();
  close(fds[0]);

  int last = -1, written = 0, dropped = 0, notices = 0;
  std::istringstream lines(got);
  for (std::string line; std::getline(lines, line);) {
    const size_t n = line.find(",\"n\":");
    if (n != std::string::npos) {
      const int seen = std::stoi(line.substr(n + 5));
      ASSERT_GT(seen, last) << "out of order: " << line;
      ASSERT_TRUE(line.ends_with(std::string(100, 'p') + "\"}")) << line;
      last = seen;
      ++written;
      continue;
    }
    ASSERT_NE(
        line.find(R"("level":"WARN","msg":"log lines dropped","dropped":)"),
        std::string::npos)
        << line;
    ++notices;
    dropped += std::stoi(line.substr(line.find("\"dropped\":") + 10));
  }
  EXPECT_GE(notices, 1);
  EXPECT_GT(written, 0);
  EXPECT_EQ(written + dropped, kLines);
}

}  // namespace
}  // namespace tarsel::log
