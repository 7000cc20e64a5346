// Reading processes from /proc: a status field, a process's parent, and the
// whole tree below a process, for the memory figures of the window benches.
#pragma once

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

// A "Name:   123 kB" line of a /proc file, in KiB.
inline long procField(const std::string& file, const std::string& name) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  return 0;
}

inline int parentOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  char state = 0;
  int ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

inline std::vector<int> allPids() {
  std::vector<int> out;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      int pid = std::atoi(e->d_name);
      if (pid > 0) out.push_back(pid);
    }
    closedir(d);
  }
  return out;
}

// Every process below root, root included.
inline std::vector<int> tree(int root) {
  std::map<int, int> parents;
  for (int pid : allPids()) parents[pid] = parentOf(pid);
  std::vector<int> out{root};
  for (std::size_t i = 0; i < out.size(); ++i)
    for (auto [pid, ppid] : parents)
      if (ppid == out[i]) out.push_back(pid);
  return out;
}

}  // namespace bench
