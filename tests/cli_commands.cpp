// The quillmarsh program as a user or a script meets it: usage errors, exit
// codes, what scan and list print, Ctrl-C, and a kill -9 at any moment.
#include <errno.h>
#include <signal.h>

#include <cstring>

#include "tests/support/cli.h"
#include "tests/support/jobs.h"

#ifdef QM_CLI
namespace {

using cli::quillmarsh;
using cli::Ran;

constexpr int64_t MIB = 1048576;

Bytes pictures(int64_t* planted) {
  const char* files[] = {"pictures/baseline.jpg", "pictures/ancillary.png", "pictures/still87a.gif",
                         "pictures/truecolor24.bmp", "pictures/interlaced.png"};
  int64_t at[] = {1001, 700001, 4 * MIB - 777, 5 * MIB + 3, 6 * MIB + 511};
  Bytes img(static_cast<size_t>(7 * MIB + 99), 0);  // zeros: nothing but the pictures is found
  for (size_t i = 0; i < std::size(files); i++) {
    Bytes f = readfixture(files[i]);
    std::copy(f.begin(), f.end(), img.begin() + at[i]);
  }
  *planted = std::size(files);
  return img;
}

TEST(Cli, UsageErrors) {
  TempDir d;
  makeimage(d / "img", 4096);
  std::vector<std::vector<std::string>> cases = {
      {},
      {"carve"},
      {"scan"},
      {"scan", d / "img"},
      {"scan", d / "img", d / "out", "--bogus"},
      {"scan", d / "img", d / "out", "--types"},
      {"scan", d / "img", d / "out", "--types", "music,spreadsheets"},
      {"scan", d / "img", d / "out", "--json"},
      {"scan", d / "img", d / "out", "--threads", "0"},
      {"scan", d / "img", d / "out", "--threads=257"},
      // A digit after a stray character must not carry the number on.
      {"scan", d / "img", d / "out", "--threads", "-22222222222"},
      {"scan", d / "img", d / "out", "--threads", "x4"},
      {"scan", d / "img", d / "out", "extra"},
      {"list", d / "img", d / "out", "--skip-unreadable"},
  };
  for (auto& c : cases) {
    std::string shown;
    for (auto& a : c) shown += a + " ";
    SCOPED_TRACE(shown);
    Ran r = quillmarsh(c);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("usage:"), std::string::npos);
    EXPECT_TRUE(r.out.empty());
  }
  EXPECT_FALSE(fs::exists(d / "out"));
  Ran help = quillmarsh({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("quillmarsh scan SOURCE DEST"), std::string::npos);
  // The help stays English in a Hebrew locale.
  EXPECT_EQ(quillmarsh({"--help"}, cli::inlocale("he_IL.UTF-8")).out, help.out);
  Ran version = quillmarsh({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, std::string("quillmarsh ") + QM_VERSION + "\n");
}

TEST(Cli, ScanThenListPrintsEveryFind) {
  TempDir d;
  int64_t planted = 0;
  writefile(d / "img", pictures(&planted));
  // DEST is created when missing, parents too.
  Ran r = quillmarsh({"scan", d / "img", d / "out/deeper", "--types", "pictures"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find(en(TX_FINISHED)), std::string::npos);
  EXPECT_NE(r.out.find("Recovered_3E9.jpg    |    2 KB\n"), std::string::npos) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), planted);

  Ran l = quillmarsh({"list", d / "img", d / "out/deeper", "--types", "pictures"});
  ASSERT_EQ(l.code, 0) << l.err;
  // The find's own size follows the columns scripts read.
  EXPECT_EQ(l.out.substr(0, l.out.find('\n')), "0\t1001\t1932\tjpg\tRecovered_3E9.jpg\t96x64");
  EXPECT_EQ(std::count(l.out.begin(), l.out.end(), '\n'), planted);
  Ran j = quillmarsh({"list", d / "img", d / "out/deeper", "--json", "--types=pictures"});
  ASSERT_EQ(j.code, 0);
  EXPECT_EQ(j.out.substr(0, j.out.find('\n')),
            "{\"number\":0,\"offset\":1001,\"length\":1932,\"type\":\"jpg\",\"name\":\"Recovered_3E9.jpg\","
            "\"width\":96,\"height\":64}");

  // Single types by name: a scan for JPEG alone finds the one JPEG.
  Ran jpeg = quillmarsh({"scan", d / "img", d / "out/deeper", "--types", "jpeg"});
  ASSERT_EQ(jpeg.code, 0) << jpeg.err;
  EXPECT_EQ(jpeg.out, "Recovered_3E9.jpg    |    2 KB\n");

  // Other settings are another scan: there are no results to list, and
  // looking makes no folder for them.
  size_t folders = std::distance(fs::directory_iterator(d / "out/deeper"), fs::directory_iterator());
  Ran other = quillmarsh({"list", d / "img", d / "out/deeper", "--types", "pictures", "--fast"});
  EXPECT_EQ(other.code, 1);
  EXPECT_TRUE(other.out.empty());
  EXPECT_NE(other.err.find(en(TX_NORESULTS)), std::string::npos) << other.err;
  EXPECT_EQ(std::distance(fs::directory_iterator(d / "out/deeper"), fs::directory_iterator()),
            static_cast<std::ptrdiff_t>(folders));
}

// A failure is one line in the user's language, naming the system's own
// message for what went wrong, printed once, with exit code 1; list meets
// the same failure with the same line.
TEST(Cli, FailureIsOneLineInTheUsersLanguageWithExitOne) {
  TempDir d;
  const std::string english = en(TX_NOTREGULAR, ENOENT);
  const std::string hebrew = he(TX_NOTREGULAR) + " (";
  struct Case {
    std::vector<std::string> env;
    std::string start, end;  // the failure's line begins and ends so
  } cases[] = {
      {{"LANG=C"}, english, ""},
      {{"LANG=en_GB.UTF-8"}, english, ""},
      // The system's message in brackets, in Hebrew where the system has it.
      {{"LANG=he_IL.UTF-8"}, hebrew, ")"},
      // The first of LC_ALL, LC_MESSAGES and LANG that is set and not empty decides.
      {{"LANG=C", "LC_ALL=he_IL.UTF-8"}, hebrew, ")"},
      {{"LANG=C", "LC_MESSAGES=he_IL.UTF-8"}, hebrew, ")"},
      {{"LANG=he_IL.UTF-8", "LC_ALL=C"}, english, ""},
      {{"LANG=he_IL.UTF-8", "LC_MESSAGES=C.UTF-8"}, english, ""},
      {{"LANG=he_IL.UTF-8", "LC_ALL=", "LC_MESSAGES="}, hebrew, ")"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& e : c.env) shown += e + " ";
    SCOPED_TRACE(shown);
    cli::Options o;
    o.env = c.env;
    for (const char* command : {"scan", "list"}) {
      Ran r = quillmarsh({command, d / "missing.img", d / "out"}, o);
      EXPECT_EQ(r.code, 1) << command;
      EXPECT_TRUE(r.out.empty()) << r.out;
      std::string line;
      for (size_t at = 0, end; at < r.err.size(); at = end + 1) {
        end = r.err.find('\n', at);
        std::string l = r.err.substr(at, end - at);
        if (l.rfind(c.start, 0) == 0) {
          EXPECT_TRUE(line.empty()) << "printed twice: " << r.err;
          line = l;
        }
      }
      ASSERT_FALSE(line.empty()) << command << ": " << r.err;
      if (c.end.empty()) {
        EXPECT_EQ(line, c.start);
      } else {
        EXPECT_GT(line.size(), c.start.size() + c.end.size()) << line;
        EXPECT_EQ(line.substr(line.size() - c.end.size()), c.end) << line;
      }
    }
  }
}

// Ctrl-C (SIGINT) after the first find, then kill -9 after each later find:
// every interrupted run, resumed until it completes, leaves the index and
// checkpoint of one uninterrupted scan.
TEST(Cli, InterruptedScansResumeToTheSameResult) {
  TempDir d;
  int64_t planted = 0;
  writefile(d / "img", pictures(&planted));
  Ran whole = quillmarsh({"scan", d / "img", d / "whole"});
  ASSERT_EQ(whole.code, 0) << whole.err;
  Bytes hits = readfile(cli::scanfolder(d / "whole") + "/hits.dat");
  Bytes progress = readfile(cli::scanfolder(d / "whole") + "/progress.dat");
  ASSERT_EQ(hits.size(), 24u * static_cast<size_t>(planted));

  Ran stopped = quillmarsh({"scan", d / "img", d / "int"}, cli::watching([](const std::string&) { return SIGINT; }));
  EXPECT_EQ(stopped.code, 130);
  EXPECT_NE(stopped.err.find(en(TX_SCANSTOPPED)), std::string::npos) << stopped.err;
  Ran resumed = quillmarsh({"scan", d / "img", d / "int"});
  EXPECT_EQ(resumed.code, 0);
  EXPECT_NE(resumed.err.find(en(TX_RESUMING)), std::string::npos);
  EXPECT_EQ(readfile(cli::scanfolder(d / "int") + "/hits.dat"), hits);
  EXPECT_EQ(readfile(cli::scanfolder(d / "int") + "/progress.dat"), progress);

  for (int after = 1; after <= planted; after++) {
    SCOPED_TRACE(after);
    std::string dest = d / ("kill" + std::to_string(after));
    int seen = 0;
    quillmarsh({"scan", d / "img", dest},
               cli::watching([&](const std::string&) { return ++seen == after ? SIGKILL : 0; }));
    for (int tries = 0; tries < 3; tries++)
      if (quillmarsh({"scan", d / "img", dest}).code == 0) break;
    EXPECT_EQ(readfile(cli::scanfolder(dest) + "/hits.dat"), hits);
    EXPECT_EQ(readfile(cli::scanfolder(dest) + "/progress.dat"), progress);
  }
}

}  // namespace
#endif
