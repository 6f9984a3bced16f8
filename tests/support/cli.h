#pragma once
// The one way the command-line tests run a program (quillmarsh, or a tool
// they check its output with) as a separate process: its arguments, its
// locale, what it printed on each stream and how it ended. Linux only, like
// the command line itself.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/jobs.h"

namespace cli {

namespace fs = std::filesystem;

struct Ran {
  int code;  // the exit code, or 128 + the signal that ended it
  std::string out, err;
};

struct Options {
  // LANG, with LC_ALL and LC_MESSAGES unset: English unless a test asks
  // for another language.
  std::string lang = "C";
  std::vector<std::string> env;  // NAME=value, set after LANG ("NAME=": set and empty)
  std::string path;              // replaces PATH when not empty
  bool interrupted = false;      // a Ctrl-C is already waiting when the program starts
  // Called with each line of standard output as it comes; the program is
  // sent the signal it returns (0: none yet). Only one signal is sent.
  std::function<int(const std::string&)> online;
};

// One setting each, for a call that needs only that one.
inline Options inlocale(const std::string& lang) {
  Options o;
  o.lang = lang;
  return o;
}
inline Options withpath(const std::string& path) {
  Options o;
  o.path = path;
  return o;
}
inline Options watching(std::function<int(const std::string&)> online) {
  Options o;
  o.online = std::move(online);
  return o;
}

// Runs prog with args to its end. Both streams are read as they come, so
// that neither can fill up while the program writes the other.
inline Ran runprogram(const std::string& prog, const std::vector<std::string>& args, const Options& o = {}) {
  Ran r{-1, "", ""};
  int outp[2], errp[2];
  if (pipe(outp) != 0 || pipe(errp) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return r;
  }
  pid_t pid = fork();
  if (pid == 0) {
    if (o.interrupted) {
      // Blocked and pending across exec: it arrives at the program's first
      // moment, before anything else could have caught it.
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGINT);
      sigprocmask(SIG_BLOCK, &set, nullptr);
      raise(SIGINT);
    }
    dup2(outp[1], 1);
    dup2(errp[1], 2);
    close(outp[0]);
    close(errp[0]);
    close(outp[1]);
    close(errp[1]);
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANG", o.lang.c_str(), 1);
    for (const std::string& e : o.env) {
      size_t eq = e.find('=');
      if (eq != std::string::npos) setenv(e.substr(0, eq).c_str(), e.c_str() + eq + 1, 1);
    }
    if (!o.path.empty()) setenv("PATH", o.path.c_str(), 1);
    std::vector<char*> argv;
    std::string p = prog;
    argv.push_back(p.data());
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(p.c_str(), argv.data());
    _exit(127);
  }
  close(outp[1]);
  close(errp[1]);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    close(outp[0]);
    close(errp[0]);
    return r;
  }
  pollfd fds[2] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
  std::string line;  // the standard output line not yet ended
  bool sent = false;
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "poll: " << std::strerror(errno);
      break;
    }
    for (int k = 0; k < 2; k++) {
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds[k].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(fds[k].fd);
        fds[k].fd = -1;
        open--;
        continue;
      }
      (k == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      if (k != 0 || !o.online) continue;
      for (ssize_t i = 0; i < n; i++) {
        line += buf[i];
        if (buf[i] != '\n' || sent) continue;
        if (int sig = o.online(line)) {
          kill(pid, sig);
          sent = true;
        }
        line.clear();
      }
    }
  }
  for (const pollfd& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

#ifdef QM_CLI
inline Ran quillmarsh(const std::vector<std::string>& args, const Options& o = {}) {
  return runprogram(QM_CLI, args, o);
}
#endif

// The folder a scan made for its source and settings inside dest (any one
// of them, when there are several); "" when there is none.
inline std::string scanfolder(const fs::path& dest) {
  std::error_code ec;
  if (!fs::is_directory(dest, ec)) return "";
  for (const auto& e : fs::directory_iterator(dest, ec))
    if (e.path().filename().string().rfind("Quillmarsh_", 0) == 0) return e.path().string();
  return "";
}

// A file's whole content as text.
inline std::string readtext(const fs::path& p) {
  Bytes b = jobs::readall(p);
  return std::string(b.begin(), b.end());
}

}  // namespace cli
